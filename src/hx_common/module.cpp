// Bindings of hx_common: the Python surface of the shared helpers and job store.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/host_process.h"
#include "base/host_python.h"
#include "hx_common/job_log.h"
#include "hx_common/job_store.h"
#include "hx_common/paths.h"
#include "hx_common/runner.h"

namespace pybind = pybind11;
using namespace pybind::literals;
using hx::py::text;
using hx::py::to_json;
using hx::py::to_python;
using hx::py::utf8;

namespace {

hx::Command command_of(pybind::handle cmd) {
  if (PyUnicode_Check(cmd.ptr()) || PyBytes_Check(cmd.ptr())) return hx::Command(utf8(cmd));
  std::vector<std::string> argv;
  for (auto arg : cmd) argv.push_back(utf8(arg));
  return hx::Command(std::move(argv));
}

hx::RunOptions run_options(pybind::handle timeout, pybind::handle env, pybind::handle input) {
  hx::RunOptions options;
  if (!timeout.is_none()) options.timeout = pybind::cast<double>(timeout);
  if (!env.is_none())
    for (auto item : pybind::reinterpret_borrow<pybind::dict>(env))
      options.env.emplace_back(utf8(item.first), utf8(item.second));
  if (!input.is_none()) options.input = utf8(input);
  return options;
}

pybind::tuple result_tuple(const hx::CommandResult& result) {
  return pybind::make_tuple(result.code, text(result.out), text(result.err));
}

}  // namespace

PYBIND11_MODULE(hx_common, m) {
  hx::py::register_errors();
  hx::py::install_host_runner();
  m.doc() = "Harbex shared helpers: paths, job store, job log, command runner.";

  m.attr("PANEL") = hx::common::PANEL;
  m.attr("PLUGIN") = hx::common::PLUGIN;
  m.attr("PY") = hx::common::PY;
  m.attr("WORK") = hx::common::WORK;
  m.attr("JOBS") = hx::common::JOBS;
  m.attr("UPLOADS") = hx::common::UPLOADS;
  m.attr("KEY") = hx::common::KEY;

  m.def("ensure_dirs", &hx::common::ensure_dirs);
  m.def("job_dir", [](pybind::handle jid) {
    // A missing or non-text id is refused like any other bad id.
    if (!PyUnicode_Check(jid.ptr())) throw hx::Error("bad job id");
    return hx::common::job_dir(utf8(jid));
  }, "jid"_a = pybind::none());
  m.def("new_job", [](const std::string& kind, pybind::handle params) {
    return hx::common::new_job(kind, to_json(params));
  }, "kind"_a, "params"_a);
  m.def("write_json", [](const std::string& path, pybind::handle data, bool secret) {
    hx::write_json_file(path, to_json(data), secret);
  }, "path"_a, "data"_a, "secret"_a = false);
  m.def("read_json", [](const std::string& path, pybind::object default_value) -> pybind::object {
    std::optional<hx::json> value = hx::read_json_file(path);
    return value ? to_python(*value) : default_value;
  }, "path"_a, "default"_a = pybind::none());
  m.def("get_status", [](const std::string& jid) { return to_python(hx::common::get_status(jid)); },
        "jid"_a);
  m.def("set_status", [](const std::string& jid, pybind::kwargs kw) {
    return to_python(hx::common::set_status(jid, to_json(kw)));
  }, "jid"_a);
  m.def("list_jobs", [] {
    pybind::list jobs;
    for (const auto& status : hx::common::list_jobs()) jobs.append(to_python(status));
    return jobs;
  });

  m.def("log", [](const std::string& jid, pybind::handle msg, const std::string& level) {
    hx::common::log(jid, hx::py::text_form(msg), level);
  }, "jid"_a, "msg"_a, "level"_a = "info");
  m.def("tail_log", [](const std::string& jid, long lines) { return text(hx::common::tail_log(jid, lines)); },
        "jid"_a, "lines"_a = 400);

  m.def("sh", [](pybind::handle cmd, pybind::handle timeout, pybind::handle env, pybind::handle input) {
    return result_tuple(hx::common::sh(command_of(cmd), run_options(timeout, env, input)));
  }, "cmd"_a, "timeout"_a = pybind::none(), "env"_a = pybind::none(), "input"_a = pybind::none());
  m.def("du_mb", [](const std::string& path) { return hx::common::du_mb(path); }, "path"_a);
}
