// Bindings of the zone-file writers: TXT data, record lines and the whole zone file.
#pragma once

#include "hx_maildns/bind_support.h"
#include "hx_maildns/zone_builder.h"
#include "hx_maildns/zone_records.h"

namespace hx::maildns::bind {

// A list of records handed in from Python, copied: the caller's objects are never changed.
inline json record_list(pybind::handle records, const char* name) {
  // A None argument yields an empty list, so an omitted mail_records means no mail records. Any
  // value whose JSON form is not an array raises TypeError naming the parameter, e.g.
  // "mail_records must be a list of dicts".
  if (records.is_none()) return json::array();
  json list = to_json(records);
  if (!list.is_array()) throw TypeError(std::string(name) + " must be a list of dicts");
  return list;
}

inline std::vector<std::string> name_server_list(pybind::handle ns) {
  std::vector<std::string> names;
  // PyObject_IsTrue gives -1 when truth testing fails, and the pending Python exception is
  // re-raised. Any falsy ns (None, an empty list, an empty string) yields no names.
  int truth = PyObject_IsTrue(ns.ptr());
  if (truth < 0) throw pybind::error_already_set();
  if (!truth) return names;
  for (pybind::handle name : ns) {
    // An item that is not str raises the AttributeError that Python's str method would raise, e.g.
    // an int gives "'int' object has no attribute 'endswith'".
    if (!PyUnicode_Check(name.ptr()))
      throw AttributeError(std::string("'") + Py_TYPE(name.ptr())->tp_name + "' object has no attribute 'endswith'");
    names.push_back(utf8(name));
  }
  return names;
}

inline void define_zone_file(pybind::module_& m) {
  m.def("_txt", [](pybind::handle value) {
    // A non-str value gets Python's message for a missing 'replace', e.g. "'bytes' object has no
    // attribute 'replace'".
    if (!PyUnicode_Check(value.ptr()))
      throw AttributeError(std::string("'") + Py_TYPE(value.ptr())->tp_name + "' object has no attribute 'replace'");
    return text(txt_data(utf8(value)));
  }, "value"_a);

  m.def("zone_line", [](pybind::handle domain, pybind::handle rec) {
    return text(zone_line(utf8(domain), to_json(rec)));
  }, "domain"_a, "rec"_a);

  m.def("build_zone", [](pybind::handle domain, pybind::handle records, pybind::handle ns,
                         pybind::handle ip_from, pybind::handle ip_to, pybind::handle mail_records) {
    ZoneBuild build;
    build.domain = utf8(domain);
    // The records go through record_list first, so a None or non-list value is settled before any
    // zone text is built.
    build.records = record_list(records, "records");
    build.ns = name_server_list(ns);
    // ip_from and ip_to default to "" and are read through optional_text. This keeps "no move"
    // distinct from an address.
    build.ip_from = optional_text(ip_from);
    build.ip_to = optional_text(ip_to);
    build.mail_records = record_list(mail_records, "mail_records");
    // The SOA serial is taken from today_serial at each call, never from the caller. Two builds on
    // the same day therefore share a serial.
    build.serial = today_serial();
    return text(build_zone(build));
  }, "domain"_a, "records"_a, "ns"_a, "ip_from"_a = "", "ip_to"_a = "", "mail_records"_a = pybind::none(),
  "Zone file text: aaPanel-style SOA, apex NS from aaDNS (or the source's when unset), source records,\n"
  "    A/AAAA records moved from ip_from to ip_to, and the mail server's SPF/DKIM/DMARC when given.");
}

}  // namespace hx::maildns::bind
