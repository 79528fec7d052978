// Bindings of hx_common: the Python surface of the shared helpers and job store.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "base/host_process.h"
#include "base/host_python.h"
#include "hx_common/job_log.h"
#include "hx_common/job_store.h"
#include "hx_common/panel_detect.h"
#include "hx_common/paths.h"
#include "hx_common/remote.h"
#include "hx_common/runner.h"
#include "hx_common/source_text.h"
#include "hx_common/ssh_key.h"
#include "hx_common/worker_start.h"

namespace pybind = pybind11;
using namespace pybind::literals;
using hx::py::text;
using hx::py::to_json;
using hx::py::to_python;
using hx::py::utf8;

namespace {

hx::Command command_of(pybind::handle cmd) {
  // A str or bytes value becomes one command text. Any other iterable becomes an argument vector,
  // converted element by element.
  if (PyUnicode_Check(cmd.ptr()) || PyBytes_Check(cmd.ptr())) return hx::Command(utf8(cmd));
  std::vector<std::string> argv;
  for (auto arg : cmd) argv.push_back(utf8(arg));
  return hx::Command(std::move(argv));
}

hx::RunOptions run_options(pybind::handle timeout, pybind::handle env, pybind::handle input) {
  hx::RunOptions options;
  // A timeout that cannot be cast to a float raises pybind's cast error.
  if (!timeout.is_none()) options.timeout = pybind::cast<double>(timeout);
  // Any mapping (or list of pairs) will do, as dict.update() takes it.
  if (!env.is_none())
    for (auto item : pybind::dict(pybind::reinterpret_borrow<pybind::object>(env)))
      options.env.emplace_back(utf8(item.first), utf8(item.second));
  // The input is handed to the command as text.
  if (!input.is_none()) options.input = utf8(input);
  return options;
}

pybind::tuple result_tuple(const hx::CommandResult& result) {
  // The result reaches Python as the tuple (code, out, err).
  return pybind::make_tuple(result.code, text(result.out), text(result.err));
}

pybind::list text_list(const std::vector<std::string>& values) {
  pybind::list list;
  for (const auto& value : values) list.append(text(value));
  return list;
}

std::optional<double> seconds_of(pybind::handle timeout) {
  // None means no time limit is passed on.
  if (timeout.is_none()) return std::nullopt;
  return pybind::cast<double>(timeout);
}

bool empty_text(pybind::handle value) {
  // Only a str of length zero counts as empty; b"" does not.
  return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) == 0;
}

// A Remote from the four values as a caller hands them in: the host is checked before the port
// is converted, and the port goes through Python's int() so that its errors are Python's own.
hx::common::Remote make_remote(pybind::handle host, pybind::handle port, pybind::handle user,
                               pybind::handle password) {
  // A host that is not a str is checked as the empty host.
  std::string host_text = PyUnicode_Check(host.ptr()) ? utf8(host) : "";
  hx::common::Remote::check_host(host_text);
  long long port_number = 22;
  // A default port is None, "", or an int that Python counts as false, which covers 0 and False.
  // Such a port becomes 22.
  bool default_port = port.is_none() || empty_text(port) ||
                      (PyLong_Check(port.ptr()) && PyObject_Not(port.ptr()) == 1);
  if (!default_port) {
    // Python's int() reads the port, so "2222" gives 2222 and "abc" raises Python's own
    // ValueError. A number too large for long long raises in the cast.
    pybind::object number = pybind::module_::import("builtins").attr("int")(port);
    port_number = number.cast<long long>();
  }
  // A None user or password becomes the empty text. Any other value is taken as its text form.
  std::string user_text = user.is_none() ? "" : hx::py::text_form(user);
  std::string password_text = password.is_none() ? "" : hx::py::text_form(password);
  return hx::common::Remote(host_text, port_number, user_text, password_text);
}

// A job id as it arrives from outside: a missing or non-text id is refused like any other bad id.
std::string job_id(pybind::handle jid) {
  // Every non-str id, including job_dir's default of None, fails with the same error that job_dir
  // gives for a malformed id.
  if (!PyUnicode_Check(jid.ptr())) throw hx::Error("bad job id");
  return utf8(jid);
}

// The text of a value that stands for a text; none stands for the empty text.
std::string text_or_empty(pybind::handle value) {
  if (value.is_none()) return "";
  return hx::py::text_form(value);
}

void bind_remote(pybind::module_& m) {
  using hx::common::Remote;
  // The constructor's defaults are port 22, user "root" and an empty password.
  pybind::class_<Remote>(m, "Remote",
                         "SSH/rsync access to a source server, by key (default) or password (sshpass).")
      .def(pybind::init(&make_remote), "host"_a, "port"_a = 22, "user"_a = "root", "password"_a = "")
      .def_static("from_params", [](pybind::object p) {
        // Any object with a dict-like get works. A key that is present but None is passed as None:
        // a None port becomes 22, but a None user becomes "", not "root".
        pybind::object get = p.attr("get");
        return make_remote(get("host"), get("port", 22), get("user", "root"), get("password", ""));
      }, "p"_a)
      .def_property_readonly("host", [](const Remote& r) { return text(r.host()); })
      .def_property_readonly("port", &Remote::port)
      .def_property_readonly("user", [](const Remote& r) { return text(r.user()); })
      .def_property_readonly("password", [](const Remote& r) { return text(r.password()); })
      .def("_ssh_opts", [](const Remote& r) { return text_list(r.ssh_opts()); })
      .def("_env", [](const Remote& r) -> pybind::object {
        // In key mode there is no extra environment, so None is returned.
        if (!r.password_mode()) return pybind::none();
        pybind::dict env;
        for (const auto& [name, value] : r.env()) env[text(name)] = text(value);
        return env;
      })
      .def("_prefix", [](const Remote& r) { return text_list(r.prefix()); })
      .def("target", [](const Remote& r) { return text(r.target()); })
      .def("run", [](const Remote& r, const std::string& cmd, pybind::handle timeout) {
        // The default timeout is 600 seconds, and None passes no limit.
        return result_tuple(r.run(cmd, seconds_of(timeout)));
      }, "cmd"_a, "timeout"_a = 600)
      .def("popen", [](const Remote& r, const std::string& cmd, pybind::kwargs kw) {
        // The child's environment is always Remote's own (it carries the password).
        if (kw.contains("env")) throw pybind::type_error("Remote.popen() sets env itself; it cannot be passed");
        // Started as every command is: in a session of its own, so that stopping the stream
        // ends ssh behind whatever runs it, and in a job behind the child guard.
        pybind::dict options(kw);
        // In key mode the child gets a copy of this process's environment, passed through the
        // options. In either mode Remote's own variables are handed to host_popen.
        if (!r.password_mode())
          options["env"] = pybind::module_::import("os").attr("environ").attr("copy")();
        return hx::py::host_popen(hx::Command(r.ssh_argv(cmd)), r.env(), options);
      }, "cmd"_a)
      .def("rsync_from", [](const Remote& r, const std::string& src, const std::string& dst,
                            pybind::handle excludes, pybind::handle timeout, bool links, pybind::handle as_user,
                            pybind::handle webspace, pybind::handle budget) {
        // Excludes may be any iterable of texts, and None means no patterns.
        std::vector<std::string> patterns;
        if (!excludes.is_none())
          for (auto pattern : excludes) patterns.push_back(utf8(pattern));
        // A copy read with a site's rights is bounded by its webspace: one comes with the other.
        if (as_user.is_none() != webspace.is_none())
          throw pybind::type_error("Remote.rsync_from() takes as_user and webspace together");
        std::optional<hx::common::SiteUser> site;
        // A SiteUser exists only when both as_user and webspace are given, as checked above.
        if (!as_user.is_none()) site = hx::common::SiteUser{utf8(as_user), utf8(webspace)};
        std::optional<unsigned long long> bytes;
        if (!budget.is_none()) bytes = budget.cast<unsigned long long>();
        // The pointer refers to the local `site`, which lives until rsync_from returns.
        return result_tuple(r.rsync_from(src, dst, patterns, seconds_of(timeout), links, site ? &*site : nullptr, bytes));
      }, "src"_a, "dst"_a, "excludes"_a = pybind::tuple(), "timeout"_a = pybind::none(), "links"_a = true,
         "as_user"_a = pybind::none(), "webspace"_a = pybind::none(), "budget"_a = pybind::none());
}

}  // namespace

PYBIND11_MODULE(hx_common, m) {
  // The error classes and the host runner are set up before anything in the module is used.
  hx::py::register_errors();
  hx::py::install_host_runner();
  m.doc() = "Harbex shared helpers: paths, job store, job log, command runner, worker start, "
            "SSH key, source text helpers, Remote and panel detection.";

  // The paths are exposed as plain module attributes, read once when the module is imported.
  m.attr("PANEL") = hx::common::PANEL;
  m.attr("PLUGIN") = hx::common::PLUGIN;
  m.attr("PY") = hx::common::PY;
  m.attr("WORK") = hx::common::WORK;
  m.attr("JOBS") = hx::common::JOBS;
  m.attr("UPLOADS") = hx::common::UPLOADS;
  m.attr("KEY") = hx::common::KEY;

  m.def("ensure_dirs", &hx::common::ensure_dirs);
  // Without a jid the call fails with "bad job id".
  m.def("job_dir", [](pybind::handle jid) { return hx::common::job_dir(job_id(jid)); },
        "jid"_a = pybind::none());
  m.def("new_job", [](const std::string& kind, pybind::handle params) {
    return hx::common::new_job(kind, to_json(params));
  }, "kind"_a, "params"_a);
  m.def("write_json", [](const std::string& path, pybind::handle data, bool secret) {
    // The secret flag is forwarded unchanged to write_json_file.
    hx::write_json_file(path, to_json(data), secret);
  }, "path"_a, "data"_a, "secret"_a = false);
  m.def("read_json", [](const std::string& path, pybind::object default_value) -> pybind::object {
    std::optional<hx::json> value = hx::read_json_file(path);
    // When the file yields no value, the caller's default is returned as it was given.
    return value ? to_python(*value) : default_value;
  }, "path"_a, "default"_a = pybind::none());
  m.def("get_status", [](pybind::handle jid) { return to_python(hx::common::get_status(job_id(jid))); },
        "jid"_a);
  m.def("set_status", [](pybind::handle jid, pybind::kwargs kw) {
    // The keyword arguments become the merged fields, so set_status(jid, state="done") sets just
    // that key and "updated".
    return to_python(hx::common::set_status(job_id(jid), to_json(kw)));
  }, "jid"_a);
  m.def("list_jobs", [] {
    pybind::list jobs;
    for (const auto& status : hx::common::list_jobs()) jobs.append(to_python(status));
    return jobs;
  });

  m.def("log", [](pybind::handle jid, pybind::handle msg, pybind::handle level) {
    // A level that is no text is no known level: no prefix, as for "info".
    std::string level_text = PyUnicode_Check(level.ptr()) ? utf8(level) : "";
    // A message that is not a str is logged as its text form. It goes through log(), so its
    // control characters are written as they are.
    hx::common::log(job_id(jid), hx::py::text_form(msg), level_text);
  }, "jid"_a, "msg"_a, "level"_a = "info");
  m.def("tail_log", [](pybind::handle jid, long lines) {
    // Counts of zero or below follow tail_log's slice rules.
    return text(hx::common::tail_log(job_id(jid), lines));
  }, "jid"_a, "lines"_a = 400);

  m.def("sh", [](pybind::handle cmd, pybind::handle timeout, pybind::handle env, pybind::handle input) {
    return result_tuple(hx::common::sh(command_of(cmd), run_options(timeout, env, input)));
  }, "cmd"_a, "timeout"_a = pybind::none(), "env"_a = pybind::none(), "input"_a = pybind::none());
  m.def("du_mb", [](const std::string& path) { return hx::common::du_mb(path); }, "path"_a);

  m.def("spawn_worker", [](pybind::handle jid, const std::string& action) {
    // The id is checked before the worker is started.
    hx::common::spawn_worker(job_id(jid), action);
  }, "jid"_a, "action"_a);
  m.def("pid_alive", [](pybind::handle pid) {
    // Whatever int() refuses, or what does not fit a process id, is no live process.
    long long number = 0;
    try {
      pybind::object value = pybind::module_::import("builtins").attr("int")(pid);
      int overflow = 0;
      // A value such as 10**30 sets the overflow flag and answers false rather than raising.
      number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
      if (overflow || PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
    } catch (pybind::error_already_set&) {
      return false;
    }
    // Reading through int() means int(3.7) gives 3, while the text "3.7" makes int() raise and
    // answers false.
    return hx::common::pid_alive(number);
  }, "pid"_a);

  m.def("pubkey", [] { return text(hx::common::pubkey()); });

  // The pattern text is compiled by Python's re, so callers get an ordinary compiled pattern.
  m.attr("SKIP_ALIAS") = pybind::module_::import("re").attr("compile")(hx::common::SKIP_ALIAS_PATTERN);
  m.def("php_code", [](pybind::handle v) {
    return text(hx::common::php_code(text_or_empty(v)));
  }, "v"_a);
  m.def("clean_aliases", [](pybind::handle domain, pybind::handle aliases) {
    // Each None alias is kept as an empty entry, and an aliases value of None gives no names.
    std::vector<std::optional<std::string>> names;
    if (!aliases.is_none())
      for (auto alias : aliases) {
        if (alias.is_none())
          names.emplace_back(std::nullopt);
        else
          names.emplace_back(hx::py::text_form(alias));
      }
    // A domain that is no text equals no alias.
    std::string domain_text = PyUnicode_Check(domain.ptr()) ? utf8(domain) : "";
    return text_list(hx::common::clean_aliases(domain_text, names));
  }, "domain"_a, "aliases"_a);
  m.def("split_pem", [](pybind::handle pem) {
    // A None text is split as the empty text.
    hx::common::PemParts parts = hx::common::split_pem(text_or_empty(pem));
    return pybind::make_tuple(text(parts.key), text(parts.cert), text(parts.chain));
  }, "text"_a);
  m.def("cert_info", [](pybind::handle cert) -> pybind::object {
    std::optional<hx::json> info = hx::common::cert_info(text_or_empty(cert));
    // None is returned when cert_info yields nothing for the certificate.
    return info ? to_python(*info) : pybind::none();
  }, "cert"_a);

  bind_remote(m);
  m.def("detect_panel", [](pybind::handle remote) {
    // Called by name, so that any object with Remote's run will do.
    pybind::object answer =
        remote.attr("run")(hx::common::PANEL_PROBE, "timeout"_a = static_cast<int>(hx::common::PANEL_PROBE_TIMEOUT));
    hx::CommandResult result;
    // The answer is indexed 0 to 2, so any sequence of three values works. A None output or error
    // becomes "".
    result.code = answer[pybind::int_(0)].cast<int>();
    result.out = text_or_empty(answer[pybind::int_(1)]);
    result.err = text_or_empty(answer[pybind::int_(2)]);
    hx::common::PanelDetection found = hx::common::read_panel_probe(result);
    // The panel is None when the probe found none. The probe's text is returned either way.
    pybind::object panel = found.panel ? pybind::object(text(*found.panel)) : pybind::none();
    return pybind::make_tuple(panel, text(found.text));
  }, "remote"_a);
}
