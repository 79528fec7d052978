// Bindings of hx_plesk: the Plesk source's Python surface, the scan and the domain list.
#include <pybind11/pybind11.h>

#include "base/host_process.h"
#include "base/host_python.h"
#include "hx_plesk/host_source.h"
#include "hx_plesk/query_batch.h"
#include "hx_plesk/scan.h"

namespace pybind = pybind11;
using namespace pybind::literals;
using hx::py::text;
using hx::py::to_python;

namespace {

// None or an empty collection: every domain; otherwise the texts it holds, as given.
hx::plesk::DomainFilter domain_filter(pybind::handle only_domains) {
  hx::plesk::DomainFilter filter;
  if (only_domains.is_none()) return filter;
  // PyObject_IsTrue gives -1 when the object's truth test raises; throwing error_already_set
  // passes that Python exception on unchanged. An empty list or set is false, so the filter keeps
  // every domain.
  int truth = PyObject_IsTrue(only_domains.ptr());
  if (truth < 0) throw pybind::error_already_set();
  if (!truth) return filter;
  filter.all = false;
  // Items that are not str are skipped. A filter whose items are all non-text keeps no domain at
  // all, because `all` is already false and `names` stays empty.
  for (auto name : only_domains)
    if (PyUnicode_Check(name.ptr())) filter.names.push_back(hx::py::utf8(name));
  return filter;
}

pybind::dict batch_dict(const hx::plesk::BatchResult& batch) {
  pybind::dict result;
  // batch.order holds section names in the order their markers first came. The dict keeps that
  // order, and a repeated section carries only its last rows.
  for (const std::string& name : batch.order) {
    pybind::list rows;
    for (const auto& row : batch.rows(name)) {
      pybind::list fields;
      for (const auto& field : row) fields.append(text(field));
      rows.append(fields);
    }
    result[text(name)] = rows;
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(hx_plesk, m) {
  hx::py::register_errors();
  hx::py::install_host_runner();
  m.doc() = "Plesk source (live over SSH): read the psa database, build a manifest. "
            "Files/DBs are streamed at import time.";

  // The shared helpers the scan stands on; the module cannot load without them.
  pybind::module_ common = pybind::module_::import("hx_common");
  for (const char* name : {"log", "clean_aliases", "split_pem", "cert_info", "php_code"}) m.attr(name) = common.attr(name);

  pybind::dict statements;
  // Q maps each statement name to its text. "certs" here is the full hex statement; the batch
  // itself asks for cert_sizes in its place.
  for (const auto& [name, statement] : hx::plesk::queries()) statements[text(name)] = text(statement);
  m.attr("Q") = statements;
  pybind::list run_dirs;
  for (const auto& name : hx::plesk::run_dirs()) run_dirs.append(text(name));
  m.attr("RUN_DIRS") = run_dirs;

  m.def("_query_all", [](pybind::object remote) {
    hx::plesk::bind::HostSource source(remote);
    return batch_dict(hx::plesk::query_all(source));
  }, "remote"_a);
  // A non-str argument yields empty text, just as pem() does for "NULL", odd-length or non-hex
  // input.
  m.def("_pem", [](pybind::handle hexstr) {
    if (!PyUnicode_Check(hexstr.ptr())) return text("");
    return text(hx::plesk::pem(hx::py::utf8(hexstr)));
  }, "hexstr"_a);
  m.def("list_domains", [](pybind::object remote) {
    hx::plesk::bind::HostSource source(remote);
    return to_python(hx::plesk::list_domains(source));
  }, "remote"_a);
  // The same remote backs both the source shell and the mail readers. only_domains is read twice:
  // once into the filter, and again as a set passed to the readers when the filter is not `all`.
  m.def("scan", [](pybind::handle jid, pybind::object remote, pybind::object only_domains) {
    if (!PyUnicode_Check(jid.ptr())) throw hx::Error("bad job id");
    hx::plesk::bind::HostSource source(remote);
    hx::plesk::bind::HostMailReaders readers(remote, only_domains);
    return to_python(hx::plesk::scan(hx::py::utf8(jid), source, domain_filter(only_domains), readers));
  }, "jid"_a, "remote"_a, "only_domains"_a = pybind::none());
}
