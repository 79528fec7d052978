// Bindings of hx_cpanel: the cPanel source's Python surface, in the order of its operations.
#include <pybind11/pybind11.h>

#include "base/host_process.h"
#include "base/host_python.h"
#include "hx_cpanel/account_listing.h"
#include "hx_cpanel/bind_fetch_account.h"
#include "hx_cpanel/bind_yaml.h"
#include "hx_cpanel/constants.h"
#include "hx_cpanel/extract.h"
#include "hx_cpanel/file_readers.h"
#include "hx_cpanel/parse.h"

namespace pybind = pybind11;
using namespace pybind::literals;
using hx::py::text;
using hx::py::to_python;
using hx::py::utf8;

namespace {

std::string job_id(pybind::handle jid) {
  if (!PyUnicode_Check(jid.ptr())) throw hx::Error("bad job id");
  return utf8(jid);
}

// A path argument as Python's open() would take it: text or bytes, or an os.PathLike.
std::string path_of(pybind::handle path) {
  if (PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr())) return utf8(path);
  return utf8(pybind::module_::import("os").attr("fspath")(path));
}

}  // namespace

PYBIND11_MODULE(hx_cpanel, m) {
  namespace hc = hx::cpanel;
  hx::py::register_errors();
  hx::py::install_host_runner();
  m.doc() = std::string(hc::MODULE_DOC);

  pybind::set known;
  for (std::string_view name : hc::KNOWN_HOME) known.add(text(std::string(name)));
  m.attr("KNOWN_HOME") = known;

  m.def("list_accounts", [](pybind::handle remote) {
    // Called by name, so that any object with Remote's run will do.
    pybind::object answer =
        remote.attr("run")(text(hc::LIST_ACCOUNTS_COMMAND), "timeout"_a = hc::kListAccountsTimeout);
    hx::CommandResult result;
    result.code = answer[pybind::int_(0)].cast<int>();
    result.out = answer[pybind::int_(1)].is_none() ? "" : utf8(answer[pybind::int_(1)]);
    result.err = answer[pybind::int_(2)].is_none() ? "" : utf8(answer[pybind::int_(2)]);
    return to_python(hc::read_account_list(result));
  }, "remote"_a);

  m.def("fetch_account", [](pybind::handle jid, pybind::object remote, pybind::handle user, pybind::handle dest_dir) {
    if (!PyUnicode_Check(user.ptr())) throw hx::ValueError("bad account name");
    // The job id is checked when the first line is logged, after the account name.
    std::string id = PyUnicode_Check(jid.ptr()) ? utf8(jid) : "";
    std::string name = utf8(user), dest = path_of(dest_dir);
    hc::bind::HostAccountSource source(remote);
    return text(hc::fetch_account(id, source, name, dest));
  }, "jid"_a, "remote"_a, "user"_a, "dest_dir"_a);

  m.def("extract", [](pybind::handle jid, pybind::handle archive, pybind::handle work) {
    std::string id = job_id(jid), archive_path = path_of(archive), work_path = path_of(work);
    std::string root;
    {
      // Unpacking takes minutes; the runner takes the interpreter back only to start and reap.
      pybind::gil_scoped_release release;
      root = hc::extract(id, archive_path, work_path);
    }
    return text(root);
  }, "jid"_a, "archive"_a, "work"_a);

  m.def("_kv", [](pybind::handle path) { return to_python(hc::read_kv(path_of(path))); }, "path"_a);
  m.def("_yaml", [](pybind::handle path) { return hc::bind::to_python(hc::read_yaml(path_of(path))); }, "path"_a);

  m.def("parse", [](pybind::handle jid, pybind::handle root) {
    std::string id = PyUnicode_Check(jid.ptr()) ? utf8(jid) : "", root_path = path_of(root);
    hx::json manifest;
    {
      pybind::gil_scoped_release release;
      manifest = hc::parse(id, root_path);
    }
    return to_python(manifest);
  }, "jid"_a, "root"_a);
}
