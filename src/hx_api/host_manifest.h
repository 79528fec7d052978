// The browser's copy of a manifest, made on the Python objects that the page receives. A poll
// reads manifest.json straight into those objects and strips them in place, so a large manifest
// is parsed once and converted never: the poll runs every few seconds inside aaPanel's web
// process. Header-only, included by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "base/host_python.h"

namespace hx::api::py {

namespace pybind = pybind11;

// What Python raises for obj.get on a value that is no record.
[[noreturn]] inline void raise_no_get(pybind::handle value) {
  throw pybind::attribute_error("'" + std::string(Py_TYPE(value.ptr())->tp_name) + "' object has no attribute 'get'");
}

// record.get(key): the member or None.
inline pybind::object get(pybind::handle record, const char* key) {
  if (!PyDict_Check(record.ptr())) raise_no_get(record);
  PyObject* value = PyDict_GetItemString(record.ptr(), key);
  return value ? pybind::reinterpret_borrow<pybind::object>(value) : pybind::none();
}

// record[key]: the member, or KeyError.
inline pybind::object item(pybind::handle record, const char* key) {
  if (!PyDict_Check(record.ptr())) throw pybind::type_error("a manifest item must be a record");
  PyObject* value = PyDict_GetItemString(record.ptr(), key);
  if (!value) throw pybind::key_error(key);
  return pybind::reinterpret_borrow<pybind::object>(value);
}

inline bool truth(pybind::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw pybind::error_already_set();
  return result == 1;
}

// The elements of the list member `key` (absent: none), as Python's iteration gives them.
inline pybind::list elements(pybind::handle record, const char* key) {
  if (!PyDict_Check(record.ptr())) raise_no_get(record);
  PyObject* value = PyDict_GetItemString(record.ptr(), key);
  if (!value) return pybind::list();
  return pybind::list(pybind::reinterpret_borrow<pybind::object>(value));
}

inline void remove(pybind::handle record, const char* key) {
  if (!PyDict_Check(record.ptr())) raise_no_get(record);
  if (PyDict_GetItemString(record.ptr(), key) && PyDict_DelItemString(record.ptr(), key) != 0)
    throw pybind::error_already_set();
}

// A record of the two named members of `from`, None for a missing one.
inline pybind::dict cut(pybind::handle from, const char* first, const char* second) {
  pybind::dict record;
  record[first] = get(from, first);
  record[second] = get(from, second);
  return record;
}

// Strips a private copy of a manifest in place: each site's ssl to {not_after, expired} and its
// files to {src, exclude}, the hashes of database users and FTP accounts, and each mailbox's hash
// and password, which leave only the flag keeps_password behind.
inline void strip_secrets(pybind::handle copy) {
  for (auto site : elements(copy, "sites")) {
    if (truth(get(site, "ssl"))) site[pybind::str("ssl")] = cut(item(site, "ssl"), "not_after", "expired");
    site[pybind::str("files")] = cut(item(site, "files"), "src", "exclude");
  }
  for (const char* list : {"db_users", "ftp"})
    for (auto entry : elements(copy, list)) remove(entry, "hash");
  for (auto box : elements(copy, "mailboxes")) {
    bool keeps = truth(get(box, "hash")) || truth(get(box, "password"));
    box[pybind::str("keeps_password")] = pybind::bool_(keeps);
    remove(box, "hash");
    remove(box, "password");
  }
}

// The stripped copy of `manifest`, which shares nothing with it: its JSON text parsed back.
inline pybind::object public_manifest(pybind::handle manifest) {
  pybind::module_ json_module = pybind::module_::import("json");
  pybind::object copy = json_module.attr("loads")(json_module.attr("dumps")(manifest));
  strip_secrets(copy);
  return copy;
}

// The JSON document stored at `path` as Python objects, or None when the file is missing,
// unreadable, not UTF-8, not JSON or nested deeper than the job store reads.
inline pybind::object load_json(const std::string& path) {
  std::optional<std::string> data = read_file(path);
  if (!data || !nesting_within_limit(*data)) return pybind::none();
  try {
    // Decoding is strict: a file that is not UTF-8 is no document, as for the job store.
    PyObject* decoded = PyUnicode_DecodeUTF8(data->data(), static_cast<Py_ssize_t>(data->size()), "strict");
    if (!decoded) throw pybind::error_already_set();
    data.reset();
    return pybind::module_::import("json").attr("loads")(pybind::reinterpret_steal<pybind::object>(decoded));
  } catch (pybind::error_already_set& e) {
    // Python's own reader may give up a little below our limit, when the stack is already deep.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    return pybind::none();
  }
}

// The value that the zones' A records for "@", "www" and "mail" give most often, the first
// seen on a tie; "" when there is none.
inline pybind::object zone_ip_guess(pybind::handle zones) {
  pybind::dict tally;
  if (!zones.is_none())
    for (auto zone : zones)
      for (auto record : item(zone, "records")) {
        pybind::object type = item(record, "type");
        if (!type.equal(pybind::str("A"))) continue;
        pybind::object name = item(record, "name");
        if (!name.equal(pybind::str("@")) && !name.equal(pybind::str("www")) && !name.equal(pybind::str("mail")))
          continue;
        pybind::object value = item(record, "value");
        long long seen = tally.contains(value) ? tally[value].cast<long long>() : 0;
        tally[value] = seen + 1;
      }
  pybind::object best = pybind::str("");
  long long count = 0;
  for (auto [value, seen] : tally)
    if (seen.cast<long long>() > count) {
      best = pybind::reinterpret_borrow<pybind::object>(value);
      count = seen.cast<long long>();
    }
  return best;
}

}  // namespace hx::api::py
