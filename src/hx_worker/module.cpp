// Bindings of hx_worker: the process that runs one scan or one import of a job. The actions are
// looked up on the module when they run, and the source readers, the site-requirements module
// and the import engine are reached through their Python surface by name, so that each is loaded
// only by the step that needs it and a missing one fails only that step.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/host_process.h"
#include "base/host_python.h"
#include "base/random.h"
#include "hx_common/copy_confinement.h"
#include "hx_common/job_log.h"
#include "hx_common/job_store.h"
#include "hx_common/remote.h"
#include "hx_worker/host_failure.h"
#include "hx_worker/summary.h"
#include "hx_worker/work_dir.h"

namespace pybind = pybind11;
using namespace pybind::literals;
using hx::json;
using hx::py::text;
using hx::py::text_form;
using hx::py::to_json;
using hx::py::to_python;
using hx::py::utf8;
namespace common = hx::common;

namespace {

// The worker module itself, for the actions looked up on it; and the source modules bound when
// it loads (a null handle when one could not be loaded: the import is tried again, and its error
// raised, by the scan that needs it).
pybind::module_* worker_module = nullptr;
pybind::object* bound_cpanel = nullptr;
pybind::object* bound_plesk = nullptr;

pybind::object try_import(const char* name) {
  try {
    return pybind::module_::import(name);
  } catch (pybind::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return pybind::object();
  }
}

pybind::object source_module(pybind::object* bound, const char* name) {
  if (*bound) return *bound;
  return pybind::module_::import(name);
}

// hx_worker.SourceUnreachable: the scan's source did not answer over SSH. Its message says all
// there is to say, so the job log gets that one line without a trace.
PyObject* source_unreachable = nullptr;

pybind::object remote_from_params(pybind::handle p) {
  return pybind::module_::import("hx_common").attr("Remote").attr("from_params")(p);
}

bool truthy(pybind::handle value) {
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw pybind::error_already_set();
  return truth == 1;
}

// record.get(key), for any mapping.
pybind::object get(pybind::handle record, const char* key) { return record.attr("get")(text(key)); }

bool equals(pybind::handle value, const char* expected) {
  return PyUnicode_Check(value.ptr()) && utf8(value) == expected;
}

// ---- the site needs at scan time ----

void add_needs(pybind::handle jid, pybind::handle m, pybind::handle p) {
  std::string job = utf8(jid);
  pybind::module_ reqs = pybind::module_::import("hx_reqs");
  try {
    pybind::object remote_files = pybind::dict();
    if (equals(get(m, "source"), "plesk")) {
      pybind::object remote = remote_from_params(p);
      pybind::dict roots;
      pybind::object sites = m[text("sites")];
      for (auto site : sites) roots[site[text("key")]] = reqs.attr("roots_for")(site);
      remote_files = reqs.attr("read_remote")(remote, roots);
    }
    pybind::object sites = m[text("sites")];
    // The files that the scan leaves unread on purpose (a link out of the site, a device) come
    // as warnings, each one a line of the job log.
    pybind::module_ warnings = pybind::module_::import("warnings");
    pybind::object catcher = warnings.attr("catch_warnings")("record"_a = true);
    pybind::object caught = catcher.attr("__enter__")();
    try {
      warnings.attr("simplefilter")("always");
      for (auto site : sites) {
        pybind::object files = remote_files.attr("get")(site[text("key")]);
        site[text("needs")] = reqs.attr("scan_site")(site, files);
      }
    } catch (...) {
      catcher.attr("__exit__")(pybind::none(), pybind::none(), pybind::none());
      throw;
    }
    catcher.attr("__exit__")(pybind::none(), pybind::none(), pybind::none());
    for (auto warning : caught) common::log_one_line(job, utf8(pybind::str(warning.attr("message"))), "warn");
  } catch (...) {
    hx::worker::py::Failure failure = hx::worker::py::describe(std::current_exception(), "hx_worker.add_needs");
    common::log_one_line(job, "Could not check PHP/Redis requirements: " + failure.message, "warn");
  }
}

// ---- the scan ----

// How long the source may take to answer the first command of a scan, as for the connection test.
constexpr double SOURCE_ANSWER_TIMEOUT = 40;

// One command that does nothing, before the scan's first step, so that a source that cannot be
// reached fails the scan with ssh's own words and leaves nothing half begun on either side.
void reach_source(pybind::handle, pybind::handle p) {
  pybind::object remote = remote_from_params(p);
  std::string host = utf8(remote.attr("host"));
  std::string error;
  try {
    pybind::tuple result = remote.attr("run")(text("true"), "timeout"_a = SOURCE_ANSWER_TIMEOUT);
    // ssh itself ends with 255 when it cannot connect or log in; `true` never does.
    if (result[0].cast<long long>() != 255) return;
    // ssh's own verdict is its last line; warnings before it (a missing key file) are not.
    pybind::list lines = result[2].attr("strip")().attr("splitlines")();
    if (!lines.empty()) error = hx::py::utf8(lines[lines.size() - 1].attr("strip")());
  } catch (pybind::error_already_set& e) {
    if (!e.matches(pybind::module_::import("subprocess").attr("TimeoutExpired"))) throw;
    error = "no answer within 40 seconds";
  }
  while (!error.empty() && error.back() == '.') error.pop_back();
  PyErr_SetString(source_unreachable,
                  ("The source " + host + " cannot be reached over SSH: " + (error.empty() ? "no answer" : error) + ".")
                      .c_str());
  throw pybind::error_already_set();
}

void remove_file(const std::string& path) {
  if (unlink(path.c_str()) != 0) hx::raise_errno(path);
}

// A failed cPanel scan leaves nothing unpacked in the job: an archive that failed may hold what
// should never have been unpacked, and a later scan starts from the archive again.
void discard_unpacked(const std::string& jid, const std::string& work, const std::string& package) {
  hx::TreeRemoval removal = hx::worker::remove_unpacked(work, package);
  if (!removal.failures) return;
  try {
    common::log_one_line(jid, "Could not remove the unpacked files: " + removal.first_error, "warn");
  } catch (...) {
  }
}

void scan_source(const std::string& jid, pybind::handle p, pybind::object& m, std::string& package) {
  std::string work = common::job_dir(jid) + "/work";
  pybind::object src = p[text("source")];
  pybind::object jid_text = text(jid), work_text = text(work);
  if (equals(src, "cpanel_file")) {
    pybind::object cpanel = source_module(bound_cpanel, "hx_cpanel");
    pybind::object archive = p[text("file")];
    pybind::object root = cpanel.attr("extract")(jid_text, archive, work_text);
    m = cpanel.attr("parse")(jid_text, root);
  } else if (equals(src, "cpanel_ssh")) {
    pybind::object cpanel = source_module(bound_cpanel, "hx_cpanel");
    worker_module->attr("reach_source")(jid_text, p);
    pybind::object remote = remote_from_params(p);
    // What a download cut short left stays for the next scan, which copies only the rest.
    package = work + "/cpmove-" + utf8(pybind::str(p[text("account")])) + ".tar.gz";
    pybind::object archive = cpanel.attr("fetch_account")(jid_text, remote, p[text("account")], work_text);
    package = utf8(archive);
    pybind::object root = cpanel.attr("extract")(jid_text, archive, work_text);
    remove_file(package);
    package.clear();
    m = cpanel.attr("parse")(jid_text, root);
  } else if (equals(src, "plesk_ssh")) {
    pybind::object plesk = source_module(bound_plesk, "hx_plesk");
    worker_module->attr("reach_source")(jid_text, p);
    pybind::object remote = remote_from_params(p);
    pybind::object domains = get(p, "domains");
    m = plesk.attr("scan")(jid_text, remote, truthy(domains) ? domains : pybind::none());
  } else {
    throw hx::Error("unknown source " + text_form(src));
  }
}

// A Plesk import copies the sites' files from the source: what this server lacks for that is
// one of the scan's warnings, said before anything is chosen, rather than every site's failure.
void name_unmet_copy_needs(pybind::object& m) {
  try {
    common::require_fixed_rsync();
  } catch (const hx::Error& e) {
    if (!PyList_Check(get(m, "warnings").ptr())) m[text("warnings")] = pybind::list();
    m[text("warnings")].cast<pybind::list>().append(
        text(std::string("Site copies from this source cannot start: ") + e.what()));
  }
}

void scan(pybind::handle jid_object, pybind::handle p) {
  std::string jid = utf8(jid_object);
  pybind::object jid_text = text(jid);
  pybind::object m;
  std::string package;
  bool cpanel = false;
  try {
    pybind::object src = p[text("source")];
    cpanel = equals(src, "cpanel_file") || equals(src, "cpanel_ssh");
    scan_source(jid, p, m, package);
    if (equals(src, "plesk_ssh")) name_unmet_copy_needs(m);
    if (std::optional<std::string> reason = common::copies_without_namespaces())
      m.attr("setdefault")(text("warnings"), pybind::list()).attr("append")(text(common::without_namespaces_warning(*reason)));
    worker_module->attr("add_needs")(jid_text, m, p);
    json manifest = to_json(m);
    hx::write_json_file(common::job_dir(jid) + "/manifest.json", manifest, true);
    common::log_one_line(jid, hx::worker::scan_summary(manifest), "ok");
    pybind::object warnings = get(m, "warnings");
    if (truthy(warnings))
      for (auto warning : warnings) common::log_one_line(jid, text_form(warning), "warn");
  } catch (...) {
    if (cpanel) discard_unpacked(jid, common::job_dir(jid) + "/work", package);
    throw;
  }
}

// ---- the panel environment substitute ----

pybind::object panel_context() {
  pybind::module_ types = pybind::module_::import("types");
  pybind::module_ flask = pybind::module_::import("flask");
  pybind::module_ cachelib = pybind::module_::import("cachelib");
  pybind::object app = flask.attr("Flask")(text("harbex"));
  app.attr("secret_key") = pybind::bytes(hx::random_bytes(16));
  pybind::dict modules = pybind::module_::import("sys").attr("modules");
  if (modules.contains("BTPanel")) return app;

  pybind::object panel = types.attr("ModuleType")(text("BTPanel"));
  panel.attr("app") = app;
  panel.attr("request") = flask.attr("request");
  pybind::dict session;
  session["login"] = true;
  session["uid"] = 1;
  session["username"] = text("harbex");
  panel.attr("session") = session;
  panel.attr("cache") = cachelib.attr("SimpleCache")();
  panel.attr("Response") = flask.attr("Response");
  panel.attr("send_file") = flask.attr("send_file");
  panel.attr("redirect") = flask.attr("redirect");
  pybind::dict json_header;
  json_header["Content-Type"] = text("application/json; charset=utf-8");
  panel.attr("json_header") = json_header;
  pybind::cpp_function call([](pybind::args, pybind::kwargs) {}, pybind::name("call"));
  panel.attr("hooks") = types.attr("SimpleNamespace")("call"_a = call);
  modules["BTPanel"] = panel;
  return app;
}

// ---- the import ----

// Runs the importer inside the request context, which is closed before any error passes on.
pybind::object run_importer(pybind::object importer_type, pybind::object app, pybind::handle jid,
                            pybind::object manifest, pybind::object selection, pybind::handle p) {
  pybind::object context = app.attr("test_request_context")(text("/plugin"));
  context.attr("__enter__")();
  pybind::object report;
  try {
    pybind::object importer = importer_type(jid, manifest, selection, p);
    report = importer.attr("run")();
  } catch (pybind::error_already_set& e) {
    auto or_none = [](const pybind::object& value) -> pybind::object { return value ? value : pybind::none(); };
    context.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
    throw;
  } catch (...) {
    context.attr("__exit__")(pybind::none(), pybind::none(), pybind::none());
    throw;
  }
  context.attr("__exit__")(pybind::none(), pybind::none(), pybind::none());
  return report;
}

// After a cPanel import: the unpacked account goes once nothing is left that a retry or a later
// import of the rest would need. Once the report is written, a failure here is only a warning.
void clean_work(const std::string& jid, pybind::handle p, const json& manifest, const json& report) {
  std::string dir = common::job_dir(jid);
  pybind::object source = p.attr("get")(text("source"), text(""));
  if (!(PyUnicode_Check(source.ptr()) && utf8(source).rfind("cpanel", 0) == 0)) return;
  if (truthy(get(p, "keep_work"))) return;
  try {
    json progress = hx::read_json_file(dir + "/progress.json").value_or(json::object());
    if (!hx::worker::import_complete(manifest, progress, report)) {
      common::log_one_line(jid, "The unpacked account stays in the job's work directory for a retry or an import of "
                                "the rest.");
      return;
    }
    hx::worker::empty_work(dir + "/work");
    common::log_one_line(jid, "Temporary extracted files removed.");
  } catch (...) {
    hx::worker::py::Failure failure = hx::worker::py::describe(std::current_exception(), "hx_worker.do_import");
    try {
      common::log_one_line(jid, "Could not empty the work directory: " + failure.message, "warn");
    } catch (...) {
    }
  }
}

pybind::object do_import(pybind::handle jid_object, pybind::handle p) {
  pybind::object importer_type = pybind::module_::import("hx_import").attr("Importer");
  std::string jid = utf8(jid_object);
  std::string dir = common::job_dir(jid);
  std::optional<json> manifest = hx::read_json_file(dir + "/manifest.json");
  std::optional<json> selection = hx::read_json_file(dir + "/selection.json");
  if (!selection || !selection->is_object())
    throw hx::Error("The selection of this import (selection.json) is missing or unreadable; "
                    "choose the items to import and start the import again.");
  pybind::object app = worker_module->attr("panel_context")();
  pybind::object report = run_importer(importer_type, app, jid_object, manifest ? to_python(*manifest) : pybind::none(),
                                       to_python(*selection), p);
  json report_record = to_json(report);
  hx::write_json_file(dir + "/report.json", report_record, true);
  common::log_one_line(jid, hx::worker::import_summary(report_record), hx::worker::import_summary_level(report_record));
  clean_work(jid, p, manifest.value_or(json()), report_record);
  return report;
}

// ---- the entry ----

// Long enough to ride over a start_import that holds the lock while it starts this worker.
constexpr double WORKER_LOCK_WAIT = 2;

// The password is needed no longer than the job can still use it: an import reads the source
// only for a Plesk job, and a cPanel-over-SSH job reads it only in its scan.
bool password_done(const std::string& action, pybind::handle p) {
  return action == "import" || (action == "scan" && equals(get(p, "source"), "cpanel_ssh"));
}

void forget_password(const std::string& jid, const std::string& action, pybind::object p) {
  if (!PyDict_Check(p.ptr()) || !password_done(action, p) || !truthy(get(p, "password"))) return;
  p[text("password")] = text("");
  hx::write_json_file(common::job_dir(jid) + "/params.json", to_json(p), true);
}

// The message of a SourceUnreachable error, or nothing for any other.
std::optional<std::string> unreachable_source(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (pybind::error_already_set& e) {
    if (e.matches(source_unreachable)) return text_form(e.value());
  } catch (...) {
  }
  return std::nullopt;
}

void run_action(const std::string& jid, const std::string& action, pybind::object p) {
  pybind::object jid_text = text(jid);
  auto failed = [&](const std::string& message) {
    common::set_status(jid, {{"state", action == "import" ? "failed" : "scan_failed"}, {"error", message},
                             {"current", ""}});
  };
  try {
    if (action == "scan") {
      worker_module->attr("scan")(jid_text, p);
      common::set_status(jid, {{"state", "scanned"}, {"progress", 100}, {"current", ""}});
    } else {
      pybind::object report = worker_module->attr("do_import")(jid_text, p);
      json errors = to_json(report[text("errors")]);
      json warnings = to_json(report[text("warnings")]);
      common::set_status(jid, {{"state", "done"}, {"progress", 100}, {"current", ""}, {"errors", errors},
                               {"warnings", warnings}});
    }
  } catch (...) {
    if (std::optional<std::string> message = unreachable_source(std::current_exception())) {
      common::log_one_line(jid, "FAILED: " + *message, "err");
      failed(*message);
      return;
    }
    std::string where = action == "scan" ? "hx_worker.main, running hx_worker.scan"
                                         : "hx_worker.main, running hx_worker.do_import";
    hx::worker::py::Failure failure = hx::worker::py::describe(std::current_exception(), where);
    common::log_one_line(jid, "FAILED: " + failure.message, "err");
    common::log(jid, failure.trace);
    failed(failure.message);
  }
}

// While it lives, every child of this process holds the job's lock with it (host_process.h): a
// worker killed in the middle of a copy leaves the job running until the copy has ended, so no
// retry works beside it.
class JobLockShared {
 public:
  explicit JobLockShared(const common::WorkerLock& lock) : environ_(pybind::module_::import("os").attr("environ")) {
    environ_[text(hx::py::kJobLockVariable)] = text(std::to_string(lock.fd()));
  }
  ~JobLockShared() {
    try {
      environ_.attr("pop")(text(hx::py::kJobLockVariable), pybind::none());
    } catch (pybind::error_already_set&) {
    }
  }
  JobLockShared(const JobLockShared&) = delete;
  JobLockShared& operator=(const JobLockShared&) = delete;

 private:
  pybind::object environ_;
};

void main_entry() {
  pybind::list argv = pybind::module_::import("sys").attr("argv");
  pybind::object jid_arg = argv[1];
  pybind::object action_arg = argv[2];
  std::string jid = utf8(jid_arg), action = utf8(action_arg);
  json params = hx::read_json_file(common::job_dir(jid) + "/params.json").value_or(json::object());
  pybind::object p = to_python(params);
  // One worker per job: held until main returns, and dropped by the kernel however the process
  // ends. A second worker started for the same job leaves it to the first.
  common::WorkerLock lock(common::job_dir(jid), WORKER_LOCK_WAIT);
  if (lock.busy()) {
    pybind::print("job " + jid + ": another worker runs it; this one exits",
                  "file"_a = pybind::module_::import("sys").attr("stderr"));
    return;
  }
  if (!lock.held()) throw hx::OSError(lock.error(), lock.path());
  JobLockShared shared(lock);
  common::set_status(jid, {{"state", "running"}, {"action", action}, {"progress", 0},
                           {"pid", static_cast<long long>(getpid())}});
  try {
    run_action(jid, action, p);
  } catch (...) {
    forget_password(jid, action, p);
    throw;
  }
  forget_password(jid, action, p);
}

}  // namespace

PYBIND11_MODULE(hx_worker, m) {
  hx::py::register_errors();
  hx::py::install_host_runner();
  m.doc() = "Harbex background worker: runs one scan or one import of a job.";
  pybind::module_::import("hx_common");
  worker_module = new pybind::module_(m);
  bound_cpanel = new pybind::object(try_import("hx_cpanel"));
  bound_plesk = new pybind::object(try_import("hx_plesk"));

  source_unreachable = PyErr_NewExceptionWithDoc(
      "hx_worker.SourceUnreachable", "The scan's source did not answer over SSH; the message says why.",
      PyExc_RuntimeError, nullptr);
  if (!source_unreachable) throw pybind::error_already_set();
  m.attr("SourceUnreachable") = pybind::reinterpret_borrow<pybind::object>(source_unreachable);

  m.def("reach_source", &reach_source, "jid"_a, "p"_a);
  m.def("scan", &scan, "jid"_a, "p"_a);
  m.def("add_needs", &add_needs, "jid"_a, "m"_a, "p"_a);
  m.def("panel_context", &panel_context);
  m.def("do_import", &do_import, "jid"_a, "p"_a);
  m.def("main", &main_entry);
}
