// Bindings of hx_api: the Api object whose methods answer the plug-in page, the result envelope
// and the reading of request arguments. hx_common is bound as C when the module loads; the
// other deliverables and aaPanel's `public` are loaded by the methods that need them, so that
// one that is missing fails only those methods.
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/copy_receiver.h"
#include "base/paths.h"
#include "base/files.h"
#include "base/json_file.h"
#include "base/host_process.h"
#include "base/host_python.h"
#include "base/python_value.h"
#include "base/text.h"
#include "base/tree_remove.h"
#include "hx_api/archives.h"
#include "hx_api/connection.h"
#include "hx_api/ext_install.h"
#include "hx_api/import_start.h"
#include "hx_api/item_states.h"
#include "hx_api/job_label.h"
#include "hx_api/job_stop.h"
#include "hx_api/host_manifest.h"
#include "hx_api/request_checks.h"
#include "hx_common/job_log.h"
#include "hx_common/job_store.h"
#include "hx_common/paths.h"
#include "hx_common/remote.h"
#include "hx_common/ssh_key.h"
#include "hx_common/worker_start.h"
#include "hx_reqs/server_check.h"

namespace pybind = pybind11;
using namespace pybind::literals;
using hx::json;
using hx::py::text;
using hx::py::to_json;
using hx::py::to_python;
using hx::py::utf8;

namespace {

// The class has no state: every request starts afresh from the job files.
struct Api {};

pybind::dict ok(pybind::object data = pybind::none(), pybind::object msg = pybind::str("ok")) {
  pybind::dict envelope;
  envelope["status"] = true;
  envelope["msg"] = msg;
  envelope["data"] = data;
  return envelope;
}

pybind::dict err(pybind::handle msg) {
  pybind::dict envelope;
  envelope["status"] = false;
  envelope["msg"] = pybind::str(msg);
  return envelope;
}

pybind::dict err(const std::string& msg) { return err(text(msg)); }

// An ordinary error, as a guard catches it; an interruption passes through.
bool ordinary(pybind::error_already_set& e) { return e.matches(PyExc_Exception); }

// The request argument `name`: the attribute, else get(name, default), else the default; a
// null value counts as absent and an error in a lookup as a null value.
pybind::object arg(pybind::handle get, pybind::handle name, pybind::object default_value) {
  auto value_or_clear = [](PyObject* value) -> pybind::object {
    if (value) {
      pybind::object result = pybind::reinterpret_steal<pybind::object>(value);
      return result.is_none() ? pybind::object() : result;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pybind::error_already_set();
    PyErr_Clear();
    return pybind::object();
  };
  if (pybind::object value = value_or_clear(PyObject_GetAttr(get.ptr(), name.ptr()))) return value;
  if (pybind::object lookup = value_or_clear(PyObject_GetAttrString(get.ptr(), "get"))) {
    PyObject* value = PyObject_CallFunctionObjArgs(lookup.ptr(), name.ptr(), default_value.ptr(), nullptr);
    if (pybind::object found = value_or_clear(value)) return found;
  }
  return default_value;
}

pybind::object arg(pybind::handle get, const char* name, pybind::object default_value = pybind::str("")) {
  return arg(get, pybind::str(name), std::move(default_value));
}

std::string text_of(pybind::handle value) { return utf8(value); }

bool empty_value(pybind::handle value) { return PyObject_Not(value.ptr()) == 1; }

// The job directory of the request's "id"; a refused id is the failed answer.
struct JobRequest {
  pybind::object id;
  std::string jid;
  std::string dir;
  std::optional<pybind::dict> refusal;
};

JobRequest job_request(pybind::handle get) {
  JobRequest request;
  request.id = arg(get, "id");
  try {
    if (!PyUnicode_Check(request.id.ptr())) throw hx::Error("bad job id");
    request.jid = utf8(request.id);
    request.dir = hx::common::job_dir(request.jid);
  } catch (const hx::Error& e) {
    request.refusal = err(std::string(e.what()));
  }
  return request;
}

json read_record(const std::string& path) { return hx::read_json_file(path).value_or(json(nullptr)); }

// Why a job's lock that was neither taken nor busy could not be opened: a start or a removal
// without it could work beside a running worker. A job without a directory has no lock to take.
std::optional<std::string> unlockable(const hx::common::WorkerLock& lock, const std::string& dir) {
  if (lock.held() || !hx::is_dir(dir)) return std::nullopt;
  return "The job's lock " + lock.path() + " cannot be opened (" + lock.reason() + "), so nothing was changed";
}

// json.loads of a request's text; nothing when it is not JSON or not text.
std::optional<pybind::object> parse_json(pybind::handle value) {
  try {
    return pybind::module_::import("json").attr("loads")(value);
  } catch (pybind::error_already_set& e) {
    if (!ordinary(e)) throw;
    return std::nullopt;
  }
}

// --- get_info -------------------------------------------------------------------------------

pybind::dict get_info(Api&, pybind::object) {
  json files = hx::api::offered_archives();
  json stack = hx::api::local_stack();
  std::string key = hx::common::pubkey();
  pybind::list jobs;
  for (auto status : hx::common::list_jobs()) {
    std::optional<json> params = hx::read_json_file(hx::common::job_dir(status.value("id", "")) + "/params.json");
    status["label"] = params ? hx::api::job_label(*params) : "";
    jobs.append(to_python(status));
  }
  pybind::dict data;
  data["pubkey"] = text(key);
  data["files"] = to_python(files);
  data["upload_dir"] = text(hx::common::UPLOADS);
  data["stack"] = to_python(stack);
  data["jobs"] = jobs;
  return ok(data);
}

// --- connect --------------------------------------------------------------------------------

pybind::dict connect(Api&, pybind::object get) {
  pybind::module_ common = pybind::module_::import("hx_common");
  pybind::object remote;
  try {
    pybind::object host = arg(get, "host").attr("strip")();
    pybind::object port = arg(get, "port", pybind::int_(22));
    pybind::object user = arg(get, "user", pybind::str("root"));
    pybind::object password = arg(get, "password");
    if (!hx::api::valid_ssh_user(text_of(user))) return err("Invalid user name");
    // The host is refused first, as Remote refuses it; then a port that the page typed wrong is
    // answered in the page's words rather than int()'s, and one ssh cannot use before it runs.
    hx::common::Remote::check_host(PyUnicode_Check(host.ptr()) ? utf8(host) : "");
    if (PyUnicode_Check(port.ptr()) && !hx::api::valid_port(utf8(port))) return err(hx::api::INVALID_PORT);
    remote = common.attr("Remote")(host, port, user, password);
  } catch (const hx::Error& e) {
    return err(std::string(e.what()));
  } catch (pybind::error_already_set& e) {
    if (!ordinary(e)) throw;
    return err(e.value());
  }
  bool key_login = empty_value(remote.attr("password"));
  if (!key_login && pybind::module_::import("shutil").attr("which")("sshpass").is_none())
    return err(hx::api::SSHPASS_MISSING);

  pybind::object found;
  try {
    found = common.attr("detect_panel")(remote);
  } catch (pybind::error_already_set& e) {
    // A source that stops answering is a failed connection, answered as one.
    if (!e.matches(pybind::module_::import("subprocess").attr("TimeoutExpired"))) throw;
    return err(hx::api::ssh_failure_message(hx::api::PROBE_SILENT, key_login));
  }
  pybind::object kind = found[pybind::int_(0)];
  pybind::object info = found[pybind::int_(1)];
  if (kind.is_none()) return err(hx::api::ssh_failure_message(text_of(info), key_login));

  const std::string panel = text_of(kind);
  if (panel != "cpanel" && panel != "plesk") return err(hx::api::neither_panel_message(text_of(info)));
  try {
    pybind::dict data;
    data["panel"] = text(panel);
    data["hostname"] = info;
    if (panel == "cpanel")
      data["accounts"] = pybind::module_::import("hx_cpanel").attr("list_accounts")(remote);
    else
      data["domains"] = pybind::module_::import("hx_plesk").attr("list_domains")(remote);
    return ok(data);
  } catch (pybind::error_already_set& e) {
    if (!ordinary(e)) throw;
    return err(e.value());
  }
}

// --- start_scan -----------------------------------------------------------------------------

// Starts the job's worker for a new scan, marked as queued until its first status write, so that
// the poll tells it and no deletion removes the job from under it.
void start_queued_worker(const std::string& jid, const std::string& action) {
  const std::string dir = hx::common::job_dir(jid);
  hx::api::mark_worker_start(dir, hx::common::get_status(jid), action);
  try {
    hx::common::spawn_worker(jid, action);
  } catch (...) {
    hx::api::unmark_import_start(dir);
    throw;
  }
}

bool regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

pybind::dict start_scan(Api&, pybind::object get) {
  pybind::object source = arg(get, "source");
  std::string kind = PyUnicode_Check(source.ptr()) ? utf8(source) : "";
  pybind::dict params;
  params["source"] = source;
  if (kind == "cpanel_file") {
    pybind::object file = arg(get, "file");
    std::string path = text_of(file);
    // Only an archive that the start page offers: never just any file of this server.
    if (path.empty() || !regular_file(path) || !(hx::ends_with(path, ".tar.gz") || hx::ends_with(path, ".tgz")) ||
        !hx::api::offered_archive(path))
      return err("Backup file not found: " + path);
    params["file"] = file;
  } else if (kind == "cpanel_ssh" || kind == "plesk_ssh") {
    for (const char* name : {"host", "port", "user", "password"}) params[name] = arg(get, name);
    // Blanks around the host, as the connection test takes it: a host that connects must scan.
    if (PyUnicode_Check(params["host"].ptr())) params["host"] = params["host"].attr("strip")();
    if (!hx::api::valid_ssh_user(text_of(params["user"]))) return err("Invalid user name");
    // Refused here in the connection test's words, rather than by int() in the worker's scan.
    if (PyUnicode_Check(params["port"].ptr()) && !hx::api::valid_port(utf8(params["port"])))
      return err(hx::api::INVALID_PORT);
    params["auth"] = empty_value(params["password"]) ? "key" : "pw";
    if (kind == "cpanel_ssh") {
      params["account"] = arg(get, "account");
      if (empty_value(params["account"])) return err("Choose a cPanel account");
    } else {
      pybind::object domains = arg(get, "domains", pybind::str("[]"));
      if (empty_value(domains)) domains = pybind::str("[]");
      pybind::object parsed = parse_json(domains).value_or(pybind::list());
      if (!parsed.is_none() && !hx::api::text_list(to_json(parsed))) return err("Bad domain list");
      params["domains"] = parsed;
    }
  } else {
    return err("Unknown source");
  }
  std::string jid = hx::common::new_job(kind, to_json(params));
  start_queued_worker(jid, "scan");
  pybind::dict data;
  data["id"] = text(jid);
  return ok(data, pybind::str("Scan started"));
}

// --- job ------------------------------------------------------------------------------------

// The page polls every few seconds, in aaPanel's one web process: the poll's probes of this server
// get short time-outs, and what they found is kept for a while across polls.
constexpr double kProbeTimeout = 3;
constexpr double kProbeLifetime = 30;

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The extension lists of `php -m`, kept for kProbeLifetime. A listing that failed is kept as
// long: a PHP that hangs costs one poll in that time its time-out, and fails none. Ages are
// taken at the start of a poll, so that what the poll's listing found stays for its checks.
class PollExtensionCache : public hx::reqs::ExtensionCache {
 public:
  void start_poll() { poll_time_ = seconds_now(); }
  std::optional<std::set<std::string>> find(const std::string& ver) override {
    auto it = lists_.find(ver);
    if (it == lists_.end() || poll_time_ - it->second.first >= kProbeLifetime) return std::nullopt;
    return it->second.second;
  }
  void store(const std::string& ver, const std::set<std::string>& modules) override {
    failures_.erase(ver);
    lists_[ver] = {seconds_now(), modules};
  }
  bool store_failure(const std::string& ver, const std::string& reason) override {
    lists_.erase(ver);
    failures_[ver] = {seconds_now(), reason};
    return true;
  }
  std::optional<std::string> find_failure(const std::string& ver) override {
    auto it = failures_.find(ver);
    if (it == failures_.end() || poll_time_ - it->second.first >= kProbeLifetime) return std::nullopt;
    return it->second.second;
  }

 private:
  double poll_time_ = 0;
  std::map<std::string, std::pair<double, std::set<std::string>>> lists_;
  std::map<std::string, std::pair<double, std::string>> failures_;
};

PollExtensionCache& poll_extensions() {
  static PollExtensionCache cache;
  return cache;
}

// A readiness pair (ok, reason) as the record {ok, reason}.
pybind::dict readiness(pybind::object pair) {
  pybind::list values(pair);
  if (values.size() != 2) throw pybind::value_error("a readiness check must give exactly two values");
  pybind::dict record;
  record["ok"] = values[0];
  record["reason"] = values[1];
  return record;
}

// The mail target's readiness record, probed again once it is kProbeLifetime old.
pybind::dict mail_readiness(pybind::module_& maildns) {
  static std::optional<std::pair<double, json>> kept;
  if (!kept || seconds_now() - kept->first >= kProbeLifetime)
    kept = {seconds_now(), to_json(readiness(maildns.attr("mail_target_status")("timeout"_a = kProbeTimeout)))};
  return to_python(kept->second);
}

// The poll's note on the local MySQL server's binary log for an import of `databases`
// databases, asked again once it is kProbeLifetime old.
pybind::object mysql_note(long long databases) {
  // Plain text, not the host's object: a static outlives the interpreter.
  static std::optional<std::tuple<double, long long, std::optional<std::string>>> kept;
  if (!kept || std::get<1>(*kept) != databases || seconds_now() - std::get<0>(*kept) >= kProbeLifetime) {
    std::optional<std::string> note;
    try {
      pybind::object answer = pybind::module_::import("hx_import").attr("_binlog_trust_note")(databases);
      if (!answer.is_none()) note = utf8(pybind::str(answer));
    } catch (pybind::error_already_set& e) {
      if (!ordinary(e)) throw;
    }
    kept.emplace(seconds_now(), databases, note);
  }
  const std::optional<std::string>& note = std::get<2>(*kept);
  return note ? pybind::object(text(*note)) : pybind::object(pybind::none());
}

pybind::object server_ip() {
  try {
    return pybind::module_::import("public").attr("GetLocalIp")();
  } catch (pybind::error_already_set& e) {
    if (!ordinary(e)) throw;
    return pybind::str("");
  }
}

// Appends a text that only this value gives, of the kinds json.loads makes (exact types, record
// order kept, true apart from 1): length-prefixed texts and closed containers, so that no two
// values meet. False for anything else, or deeper than a needs record goes, which repr() tells.
bool append_value_identity(PyObject* value, std::string& out, int depth) {
  if (depth > 32) return false;
  if (value == Py_None) {
    out += 'N';
  } else if (value == Py_True || value == Py_False) {
    out += value == Py_True ? 'T' : 'F';
  } else if (PyUnicode_CheckExact(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {  // a lone surrogate, which json.loads lets through
      PyErr_Clear();
      return false;
    }
    out += 's' + std::to_string(size) + ':';
    out.append(text, static_cast<size_t>(size));
  } else if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || (number == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out += 'i' + std::to_string(number) + ';';
  } else if (PyFloat_CheckExact(value)) {
    double number = PyFloat_AS_DOUBLE(value);
    out += 'f';
    out.append(reinterpret_cast<const char*>(&number), sizeof number);
  } else if (PyList_CheckExact(value)) {
    out += 'l';
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
      if (!append_value_identity(PyList_GET_ITEM(value, i), out, depth + 1)) return false;
    out += 'e';
  } else if (PyDict_CheckExact(value)) {
    out += 'd';
    PyObject *key, *member;
    Py_ssize_t at = 0;
    while (PyDict_Next(value, &at, &key, &member))
      if (!append_value_identity(key, out, depth + 1) || !append_value_identity(member, out, depth + 1)) return false;
    out += 'e';
  } else {
    return false;
  }
  return true;
}

// The text that tells the (php, needs) pairs of two sites apart, absent members included: the
// check reads nothing else of a site. Values of other kinds are told by repr(), exact for what
// json.loads makes; a pair too deep for repr is a pair of its own, the site's `position`.
std::string check_input_identity(pybind::handle site, size_t position) {
  namespace manifest = hx::api::py;
  const manifest::Key* keys[] = {&manifest::keys().php, &manifest::keys().needs};
  std::string identity = "\x01";
  bool read = true;
  for (const manifest::Key* key : keys) {
    PyObject* value = manifest::member(site, *key);
    if (!value)
      identity += 'A';
    else if (!(read = append_value_identity(value, identity, 0)))
      break;
  }
  if (read) return identity;
  identity.clear();
  for (const manifest::Key* key : keys) {
    PyObject* value = manifest::member(site, *key);
    if (!value) {
      identity += std::string("\0absent", 7);
    } else {
      PyObject* shown = PyObject_Repr(value);
      if (!shown) {
        if (!PyErr_ExceptionMatches(PyExc_RecursionError)) throw pybind::error_already_set();
        PyErr_Clear();
        return std::string("\0site ", 6) + std::to_string(position);
      }
      identity += utf8(pybind::reinterpret_steal<pybind::object>(shown));
    }
    identity += '\0';
  }
  return identity;
}

// The browser's copy of the job's manifest with this server's checks added, or None when the
// job has none.
pybind::object poll_manifest(const std::string& path) {
  namespace manifest = hx::api::py;
  const manifest::ManifestKeys& keys = manifest::keys();
  pybind::object copy = manifest::load_json(path);
  if (!manifest::truth(copy)) return pybind::none();
  manifest::strip_secrets(copy);
  pybind::module_::import("hx_reqs");
  std::vector<std::string> have = hx::reqs::installed_php();
  pybind::object sites = manifest::item(copy, keys.sites);
  // Sites share a few (php, needs) pairs: each distinct pair is checked once, and each site
  // gets its own copy of that record.
  std::vector<json> wanted;  // each distinct pair, in the order of its first site
  std::unordered_map<std::string, size_t> pair_of;
  std::vector<size_t> site_pairs;
  std::vector<std::string> versions;
  for (auto site : sites) {
    if (!PyDict_Check(site.ptr())) throw pybind::type_error("a site must be a record");
    auto [known, added] = pair_of.emplace(check_input_identity(site, site_pairs.size()), wanted.size());
    site_pairs.push_back(known->second);
    if (!added) continue;
    // The rest of the record, which can be large, is not converted.
    json& read = wanted.emplace_back(json::object());
    for (const manifest::Key* key : {&keys.php, &keys.needs})
      if (PyObject* value = manifest::member(site, *key)) read[key->text()] = to_json(value);
    std::optional<std::string> php = hx::reqs::checked_php(read, have);
    if (php && *php != "00") versions.push_back(*php);
  }
  // Every version's listing at once, within one probe's time, however many versions the sites need.
  poll_extensions().start_poll();
  hx::reqs::list_extensions(versions, poll_extensions(), kProbeTimeout);
  std::vector<pybind::object> checks;
  for (const json& read : wanted) {
    std::optional<json> check = hx::reqs::check(read, have, &poll_extensions(), kProbeTimeout);
    checks.push_back(check ? to_python(*check) : pybind::none());
  }
  size_t index = 0;
  for (auto site : sites) {
    if (index == site_pairs.size()) break;
    const pybind::object& check = checks[site_pairs[index++]];
    if (check.is_none()) {
      manifest::set(site, keys.check, check);
    } else {
      PyObject* own = PyDict_Copy(check.ptr());
      if (!own) throw pybind::error_already_set();
      manifest::set(site, keys.check, pybind::reinterpret_steal<pybind::object>(own));
    }
  }
  pybind::list installed;
  for (const auto& code : have) installed.append(text(code));
  copy[pybind::str("php_installed")] = installed;
  if (manifest::truth(manifest::get(copy, keys.mailboxes)) || manifest::truth(manifest::get(copy, keys.zones))) {
    pybind::module_ maildns = pybind::module_::import("hx_maildns");
    copy[pybind::str("mail_target")] = mail_readiness(maildns);
    copy[pybind::str("dns_target")] = readiness(maildns.attr("dns_target_status")());
    copy[pybind::str("server_ip")] = server_ip();
    copy[pybind::str("zone_ip_guess")] = manifest::zone_ip_guess(manifest::get(copy, keys.zones));
  }
  pybind::object databases = manifest::get(copy, keys.databases);
  if (manifest::truth(databases) && pybind::isinstance<pybind::list>(databases))
    copy[pybind::str("mysql_note")] = mysql_note(static_cast<long long>(pybind::len(databases)));
  return copy;
}

// The report with every new password of the job's attempts, which the job keeps beside it: an
// attempt that was killed or failed before its report was written set some of them.
void show_kept_passwords(pybind::object& report, const std::string& dir) {
  if (!PyDict_Check(report.ptr())) return;
  std::optional<json> kept = hx::read_json_file(dir + hx::NEW_PASSWORDS);
  if (kept && kept->is_array()) report[pybind::str("passwords")] = to_python(*kept);
}

bool needs_password(const json& params) {
  if (!params.is_object()) return false;
  auto value = [&](const char* key) { return params.contains(key) ? params[key] : json(nullptr); };
  return value("source") == "plesk_ssh" && value("auth") != "key" && !hx::python_truth(value("password"));
}

pybind::dict job(Api&, pybind::object get) {
  JobRequest request = job_request(get);
  if (request.refusal) return *request.refusal;
  if (!hx::is_dir(request.dir)) return err("Job not found");
  // The status first: a worker writes the manifest or the report before the state that
  // announces it, so a poll that shows "scanned" or "done" also shows what they brought.
  json status = hx::common::get_status(request.jid);
  std::optional<std::string> queued = hx::api::worker_starting(request.dir, status);
  std::string log = hx::common::tail_log(request.jid);
  pybind::object report = hx::api::py::load_json(request.dir + "/report.json");
  show_kept_passwords(report, request.dir);
  json params = read_record(request.dir + "/params.json");
  if (!hx::python_truth(params)) params = json::object();
  pybind::object copy = poll_manifest(request.dir + "/manifest.json");
  bool ext_installing = hx::common::lock_held(request.dir + hx::api::EXT_LOCK);

  pybind::dict data;
  data["id"] = request.id;
  data["status"] = to_python(status);
  data["log"] = text(log);
  data["ext_installing"] = ext_installing;
  data["manifest"] = copy;
  data["report"] = report;
  data["selection"] = hx::api::py::load_json(request.dir + "/selection.json");
  data["needs_password"] = needs_password(params);
  data["items"] = to_python(hx::api::item_states(request.dir));
  // The status and the report are still the last attempt's until the started worker writes.
  if (queued) data["queued"] = text(*queued);
  return ok(data);
}

// --- start_import ---------------------------------------------------------------------------

// A late SSH password for a Plesk job whose stored one is empty.
void store_late_password(const std::string& dir, pybind::handle password) {
  const std::string path = dir + "/params.json";
  json params = read_record(path);
  if (!params.is_object() || params.value("source", json(nullptr)) != "plesk_ssh") return;
  if (hx::python_truth(params.value("password", json(nullptr))) || empty_value(password)) return;
  params["password"] = to_json(password);
  hx::write_json_file(path, params, true);
}

pybind::dict start_import(Api&, pybind::object get) {
  JobRequest request = job_request(get);
  if (request.refusal) return *request.refusal;
  // Held until the worker is started: a worker that runs the job holds it, and so does a start
  // of the same job in another request, so two starts cannot both pass.
  hx::common::WorkerLock lock(request.dir);
  if (lock.busy()) return err("This job is already running");
  if (std::optional<std::string> reason = unlockable(lock, request.dir)) return err(*reason);
  json status = hx::common::get_status(request.jid);
  // One started by an earlier call whose worker has not taken the job yet.
  if (hx::api::import_starting(request.dir, status)) return err("This job is already running");
  store_late_password(request.dir, arg(get, "password"));
  if (!hx::exists(request.dir + "/manifest.json")) return err("Run a scan first");
  std::optional<pybind::object> parsed = parse_json(arg(get, "selection", pybind::str("{}")));
  if (!parsed) return err("Bad selection");
  json selection = to_json(*parsed);
  if (!hx::api::valid_selection(selection)) return err("Bad selection");
  if (!hx::api::selection_chooses(selection)) return err("Nothing selected");
  if (!hx::api::mark_import_start(request.dir, status)) return err("This job is already running");
  try {
    hx::write_json_file(request.dir + "/selection.json", selection);
    hx::common::spawn_worker(request.jid, "import");
  } catch (...) {
    hx::api::unmark_import_start(request.dir);
    throw;
  }
  pybind::dict data;
  data["id"] = request.id;
  data["notes"] = pybind::list();
  return ok(data, pybind::str("Import started"));
}

// --- install_exts ---------------------------------------------------------------------------

void write_script(const std::string& path, const std::string& script) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) hx::raise_errno(path);
  try {
    hx::write_all(fd, script, path);
    if (fchmod(fd, 0700) != 0) hx::raise_errno(path);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

const char* const EXT_RUNNING = "Extensions are already being installed";

// The run's pid, for the administrator: the file is made before the run starts and filled once
// its pid is known, unless the script, which removes the file at its end, has already ended. So
// no run leaves the file behind. Whether a run is going is its lock's to tell.
void make_pid_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) hx::raise_errno(path);
  close(fd);
}

void fill_pid_file(const std::string& path, long long pid) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return;
  if (fd < 0) hx::raise_errno(path);
  try {
    hx::write_all(fd, std::to_string(pid), path);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

pybind::dict install_exts(Api&, pybind::object get) {
  JobRequest request = job_request(get);
  if (request.refusal) return *request.refusal;
  json manifest = read_record(request.dir + "/manifest.json");
  if (!hx::python_truth(manifest)) return err("Run a scan first");
  if (hx::common::lock_held(request.dir + hx::api::EXT_LOCK)) return err(EXT_RUNNING);

  pybind::object sites = arg(get, "sites", pybind::str("[]"));
  std::vector<json> keys = PyUnicode_Check(sites.ptr()) ? hx::api::chosen_site_keys(utf8(sites)) : std::vector<json>();
  pybind::module_::import("hx_reqs");
  hx::reqs::MemoryExtensionCache cache;
  hx::api::ExtPlan plan = hx::api::plan_extensions(manifest, keys, hx::reqs::installed_php(), cache);
  if (plan.empty()) return err("Nothing to install: the chosen sites have what they need.");
  if (!hx::is_dir(hx::api::INSTALLER_DIR))
    return err("aaPanel's installer is missing (" + hx::api::INSTALLER_DIR + "), so no extension can be installed.");
  std::string script = hx::api::install_script(request.dir, plan);

  // Taken here and handed to the script's run, so that no other call starts a run meanwhile. A
  // poll's probe holds the lock for an instant; the short wait rides over it.
  hx::common::WorkerLock lock(request.dir, 0.2, hx::api::EXT_LOCK);
  if (lock.busy()) return err(EXT_RUNNING);
  if (!lock.held())
    return err("The extension installer's lock " + lock.path() + " cannot be opened (" + lock.reason() + ")");
  write_script(request.dir + "/install_exts.sh", script);
  make_pid_file(request.dir + "/ext.pid");
  long long pid = hx::api::start_detached(request.dir + "/install_exts.sh", lock.fd());
  fill_pid_file(request.dir + "/ext.pid", pid);

  pybind::dict versions;
  for (const auto& [ver, names] : plan) {
    pybind::list list;
    for (const auto& name : names) list.append(text(name));
    versions[text(ver)] = list;
  }
  pybind::dict data;
  data["plan"] = versions;
  return ok(data, pybind::str("Installing extensions"));
}

// --- delete_job -----------------------------------------------------------------------------

pybind::dict delete_job(Api&, pybind::object get) {
  JobRequest request = job_request(get);
  if (request.refusal) return *request.refusal;
  // Only a live worker keeps its job; one that died while "running" leaves it deletable. Held
  // through the removal, so that no worker takes the job half removed.
  hx::common::WorkerLock lock(request.dir);
  if (lock.busy()) return err("Job is running");
  if (std::optional<std::string> reason = unlockable(lock, request.dir)) return err(*reason);
  // A worker that has been started and has not taken the job yet will run it.
  if (hx::api::worker_starting(request.dir, hx::common::get_status(request.jid))) return err("Job is running");
  // An import of the job that did not end may have left MySQL users with a password of its own;
  // what they get back is in the job's progress, which goes with the job.
  std::optional<json> progress;
  try {
    progress = hx::read_json_file(request.dir + "/progress.json");
  } catch (const std::exception&) {
  }
  // Each of them that is not given back gets a line of the answer.
  std::string message = "Deleted";
  // And a database that did not load whole stays out of their reach, named in the answer.
  auto listing = [&](const char* key) {
    return progress && progress->is_object() && progress->contains(key) && (*progress)[key].is_array() &&
           !(*progress)[key].empty();
  };
  if (listing("mysql_own_loads") || listing("created_dbs")) {
    try {
      pybind::object lines = pybind::module_::import("hx_import").attr("_put_back_mysql_users")(text(request.jid));
      for (pybind::handle line : lines) message += "\n" + utf8(pybind::str(line));
    } catch (pybind::error_already_set& e) {
      if (!ordinary(e)) throw;
      return err("Could not delete the job: " + utf8(pybind::str(e.value())));
    }
  }
  // log_bin_trust_function_creators, where a killed worker of the job left it set.
  try {
    pybind::object lines = pybind::module_::import("hx_import").attr("_put_back_binlog_trust")(text(request.jid));
    for (pybind::handle line : lines) message += "\n" + utf8(pybind::str(line));
  } catch (pybind::error_already_set& e) {
    // The job goes all the same: the next import of any job sets it back.
    if (!ordinary(e)) throw;
    message += "\nMySQL's log_bin_trust_function_creators could not be checked (" + utf8(pybind::str(e.value())) +
               "); the next import sets it back";
  }
  // A site copy that a killed worker left: the receiving folders the job listed, which hold what
  // the copy received and nothing else.
  if (progress && progress->is_object() && progress->contains("receiving_dirs") &&
      (*progress)["receiving_dirs"].is_array())
    for (const auto& listed : (*progress)["receiving_dirs"]) {
      if (!listed.is_string()) continue;
      std::string parent = listed.get<std::string>();
      size_t slash = parent.rfind('/');
      if (slash == std::string::npos || parent.compare(slash + 1, hx::kReceivingPrefix.size(), hx::kReceivingPrefix) != 0)
        continue;
      hx::TreeRemoval left = hx::remove_tree(parent);
      if (left.failures) return err("Could not delete the job: " + left.first_error);
    }
  hx::TreeRemoval removal = hx::remove_tree(request.dir);
  if (removal.failures) return err("Could not delete the job: " + removal.first_error);
  return ok(pybind::none(), text(message));
}

// --- check_target ---------------------------------------------------------------------------

pybind::dict check_target(Api&, pybind::object get) {
  JobRequest request = job_request(get);
  if (request.refusal) return *request.refusal;
  if (!hx::is_dir(request.dir)) return err("Job not found");
  json status = hx::common::get_status(request.jid);
  json state = status.is_object() && status.contains("state") ? status["state"] : json(nullptr);
  if (!(state == "scanned" || state == "done" || state == "failed" || state == "stopped") ||
      hx::common::job_running(request.dir))
    return err("The target can be checked once the scan has ended, while no import runs");
  if (!hx::exists(request.dir + "/manifest.json")) return err("Run a scan first");
  try {
    return ok(pybind::module_::import("hx_import").attr("_check_target")(text(request.jid)));
  } catch (pybind::error_already_set& e) {
    if (!ordinary(e)) throw;
    return err("Could not check this server: " + utf8(pybind::str(e.value())));
  } catch (const hx::Error& e) {
    return err("Could not check this server: " + std::string(e.what()));
  }
}

// --- stop_job -------------------------------------------------------------------------------

// How long a started worker may take to take its job, and its processes to end once killed.
constexpr double kStartWaitSeconds = 5;
constexpr double kStopSeconds = 15;

// Waits on the panel's loop, which a native sleep would stop.
void host_sleep(double seconds) { pybind::module_::import("time").attr("sleep")(seconds); }

pybind::dict stop_job(Api&, pybind::object get) {
  JobRequest request = job_request(get);
  if (request.refusal) return *request.refusal;
  if (!hx::is_dir(request.dir)) return err("Job not found");
  const char* const NOT_RUNNING = "This job is not running";
  // A worker that was just started takes its job within moments.
  json status = hx::common::get_status(request.jid);
  bool starting = hx::api::import_starting(request.dir, status) || status.value("state", json(nullptr)) == "queued";
  for (double waited = 0; !hx::common::job_running(request.dir); waited += 0.1) {
    if (!starting || waited >= kStartWaitSeconds) return err(NOT_RUNNING);
    host_sleep(0.1);
  }
  const std::string lock_path = request.dir + hx::WORKER_LOCK;
  size_t killed = 0;
  for (double waited = 0;; waited += 0.05) {
    std::vector<int> holders = hx::api::lock_holders(lock_path);
    if (holders.empty()) break;
    if (waited >= kStopSeconds) return err("The job's processes did not all end; try again");
    killed += hx::api::kill_trees(holders);
    host_sleep(0.05);
  }
  if (killed == 0) return err(NOT_RUNNING);
  // Held while the state is written, so that no worker takes the job meanwhile.
  hx::common::WorkerLock lock(request.dir, 0.2);
  if (!lock.held()) return err("The job's processes did not all end; try again");
  hx::api::unmark_import_start(request.dir);
  hx::common::set_status(request.jid, {{"state", "stopped"}, {"current", ""}});
  hx::common::log_one_line(request.jid, "Stopped by the administrator", "warn");
  return ok(pybind::none(), pybind::str("Stopped"));
}

}  // namespace

PYBIND11_MODULE(hx_api, m) {
  hx::py::register_errors();
  hx::py::install_host_runner();
  m.doc() = "Harbex API: the methods aaPanel calls (POST /plugin?action=a&name=harbex&s=<method>).";
  m.attr("C") = pybind::module_::import("hx_common");

  m.def("_ok", [](pybind::object data, pybind::object msg) { return ok(data, msg); },
        "data"_a = pybind::none(), "msg"_a = "ok");
  m.def("_err", [](pybind::handle msg) { return err(msg); }, "msg"_a);
  m.def("_arg", [](pybind::handle get, pybind::handle name, pybind::object default_value) {
    return arg(get, name, default_value);
  }, "get"_a, "name"_a, "default"_a = "");
  m.def("_public_manifest", &hx::api::py::public_manifest, "m"_a, "Strip secrets (hashes, keys, certs) before sending to the browser.");

  pybind::class_<Api>(m, "Api", "The methods of the plug-in page; each takes aaPanel's request object.")
      .def(pybind::init([] {
        hx::common::ensure_dirs();
        return Api();
      }))
      .def("get_info", &get_info, "get"_a)
      .def("connect", &connect, "get"_a)
      .def("start_scan", &start_scan, "get"_a)
      .def("job", &job, "get"_a)
      .def("start_import", &start_import, "get"_a)
      .def("install_exts", &install_exts, "get"_a)
      .def("delete_job", &delete_job, "get"_a)
      .def("check_target", &check_target, "get"_a)
      .def("stop_job", &stop_job, "get"_a);
}
