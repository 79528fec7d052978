// Bindings of hx_reqs: the Python surface of the site requirements and the server check.
#include <pybind11/pybind11.h>

#include "base/host_process.h"
#include "base/host_python.h"
#include "hx_reqs/needs.h"
#include "hx_reqs/server_check.h"
#include "hx_reqs/site_files.h"
#include "hx_reqs/site_scan.h"

namespace pybind = pybind11;
using namespace pybind::literals;
using hx::py::text;
using hx::py::to_json;
using hx::py::to_python;
using hx::py::utf8;

namespace {

// The remote handed in (hx_common.Remote or any object with its `run`), called by name.
class PythonRemote : public hx::reqs::RemoteShell {
 public:
  explicit PythonRemote(pybind::object remote) : remote_(std::move(remote)) {}
  hx::CommandResult run(const std::string& command, int timeout_seconds) override {
    // Called by attribute name with the time-out as keyword `timeout`, so any object with such a
    // `run` method serves.
    pybind::object result = remote_.attr("run")(text(command), "timeout"_a = timeout_seconds);
    pybind::sequence triple = pybind::reinterpret_borrow<pybind::sequence>(result);
    // Any sequence of exactly three items passes, a list as well as a tuple; anything else raises
    // ValueError.
    if (!PySequence_Check(result.ptr()) || pybind::len(triple) != 3)
      throw pybind::value_error("run must return (exit code, output, error output)");
    hx::CommandResult out;
    // The exit code must convert to a C++ int, or the cast raises; both outputs go through utf8.
    out.code = pybind::cast<int>(triple[0]);
    out.out = utf8(triple[1]);
    out.err = utf8(triple[2]);
    return out;
  }

 private:
  pybind::object remote_;
};

// The caller's extension cache, a mapping from PHP code to a set, read and filled in place.
class PythonExtensionCache : public hx::reqs::ExtensionCache {
 public:
  explicit PythonExtensionCache(pybind::object cache) : cache_(std::move(cache)) {}
  std::optional<std::set<std::string>> find(const std::string& ver) override {
    pybind::str key = text(ver);
    // An absent key reports nothing cached; a present value is iterated as is, so any iterable of
    // texts serves.
    if (!cache_.contains(key)) return std::nullopt;
    std::set<std::string> modules;
    for (auto name : cache_[key]) modules.insert(utf8(name));
    return modules;
  }
  void store(const std::string& ver, const std::set<std::string>& modules) override {
    // Replaces the entry with a new Python set built from the names.
    cache_[text(ver)] = python_set(modules);
  }
  static pybind::set python_set(const std::set<std::string>& modules) {
    pybind::set out;
    for (const auto& name : modules) out.add(text(name));
    return out;
  }

 private:
  pybind::object cache_;
};

std::string text_argument(pybind::handle value, const char* name) {
  // Only str passes; bytes or any other type raises TypeError naming the argument.
  if (!PyUnicode_Check(value.ptr())) throw pybind::type_error(std::string(name) + " must be text");
  return utf8(value);
}

// A code argument: None and "" both mean no code.
std::optional<std::string> code_argument(pybind::handle value, const char* name) {
  // Any falsy value counts as no code; a truthy value that is not str raises TypeError.
  if (value.is_none() || !PyObject_IsTrue(value.ptr())) return std::nullopt;
  return text_argument(value, name);
}

std::vector<std::string> codes_argument(pybind::handle have) {
  std::vector<std::string> codes;
  // None gives no codes; otherwise any iterable works, each item checked as text.
  if (have.is_none()) return codes;
  for (auto code : have) codes.push_back(text_argument(code, "PHP codes"));
  return codes;
}

pybind::list text_list(const std::vector<std::string>& texts) {
  pybind::list out;
  for (const auto& item : texts) out.append(text(item));
  return out;
}

std::vector<hx::reqs::SiteRoots> roots_argument(pybind::handle roots) {
  std::vector<hx::reqs::SiteRoots> request;
  // `roots` must offer items(), as a dict does; sites follow its iteration order.
  for (auto item : roots.attr("items")()) {
    auto pair = pybind::reinterpret_borrow<pybind::tuple>(item);
    hx::reqs::SiteRoots site;
    // The key is taken in its text form, so a non-str key is accepted; only the directories must
    // be str.
    site.key = hx::py::text_form(pair[0]);
    pybind::handle dirs = pair[1];
    if (!PyList_Check(dirs.ptr()) && !PyTuple_Check(dirs.ptr()))
      throw pybind::type_error("the directories of a site must be a list");
    for (auto dir : dirs) site.dirs.push_back(text_argument(dir, "a directory"));
    request.push_back(std::move(site));
  }
  return request;
}

// A file left unread on purpose reaches the caller as a RuntimeWarning, which the worker writes
// to the job log.
void python_warning(const std::string& message) {
  // Issued through Python's warnings module with category RuntimeWarning, so the caller's warning
  // filters apply.
  pybind::module_::import("warnings").attr("warn")(text(message), pybind::reinterpret_borrow<pybind::object>(PyExc_RuntimeWarning));
}

}  // namespace

PYBIND11_MODULE(hx_reqs, m) {
  // Both run when the module is imported, before any function below can be called.
  hx::py::register_errors();
  hx::py::install_host_runner();
  m.doc() = "Harbex site requirements: what each site needs from PHP and Redis, and this server's fit.";

  // Importing hx_reqs therefore imports hx_common, and fails if that import fails.
  m.attr("sh") = pybind::module_::import("hx_common").attr("sh");

  m.attr("FILES") = text_list(hx::reqs::requirement_files());
  m.attr("MAX_READ") = hx::reqs::MAX_READ;
  m.attr("BASELINE") = to_python(hx::reqs::baseline());
  pybind::set core;
  for (const auto& name : hx::reqs::core_extensions()) core.add(text(name));
  m.attr("CORE") = core;
  pybind::module_ re = pybind::module_::import("re");
  // Compiled with re.M and re.I, so ^ and $ match at each line and case is ignored.
  m.attr("REDIS_ENV") = re.attr("compile")(hx::reqs::REDIS_ENV_PATTERN, re.attr("M") | re.attr("I"));
  m.attr("AAPANEL_EXT") = to_python(hx::reqs::aapanel_ext());

  m.def("read_local", [](pybind::handle root) {
    // os.fspath accepts str and path-like objects; a bytes path then fails text_argument with
    // TypeError.
    pybind::object path = pybind::module_::import("os").attr("fspath")(root);
    return to_python(hx::reqs::read_local(text_argument(path, "root"), python_warning));
  }, "root"_a);
  m.def("read_remote", [](pybind::object remote, pybind::handle roots) {
    // The wrapper lives only for this call and holds its own reference to the remote.
    PythonRemote shell(std::move(remote));
    return to_python(hx::reqs::read_remote(shell, roots_argument(roots)));
  }, "remote"_a, "roots"_a);

  m.def("roots_for", [](pybind::handle site) { return text_list(hx::reqs::roots_for(to_json(site))); }, "site"_a);
  m.def("scan_site", [](pybind::handle site, pybind::handle remote_files) {
    return to_python(hx::reqs::scan_site(to_json(site), to_json(remote_files), python_warning));
  }, "site"_a, "remote_files"_a = pybind::none());

  m.def("_ver_code", [](pybind::handle major, pybind::handle minor) {
    // Python's "%d" formatting turns each argument into decimal text, so 8 and 1 become "8" and
    // "1"; a non-number raises TypeError from Python.
    pybind::str format("%d");
    return text(hx::reqs::ver_code(utf8(format.attr("__mod__")(major)), utf8(format.attr("__mod__")(minor))));
  }, "major"_a, "minor"_a);
  m.def("_min_from_constraint", [](pybind::handle c) {
    // None or any falsy value becomes ""; anything else is taken in its text form.
    std::string constraint = c.is_none() || !PyObject_IsTrue(c.ptr()) ? "" : hx::py::text_form(c);
    return text(hx::reqs::min_from_constraint(constraint));
  }, "c"_a);
  m.def("analyse", [](pybind::handle files, pybind::handle app) {
    return to_python(hx::reqs::analyse(to_json(files), to_json(app)));
  }, "files"_a, "app"_a = "");
  m.def("merge", [](pybind::handle a, pybind::handle b) {
    return to_python(hx::reqs::merge(to_json(a), to_json(b)));
  }, "a"_a, "b"_a);

  m.def("php_modules", [](pybind::handle ver, pybind::object cache) -> pybind::object {
    std::string code = text_argument(ver, "ver");
    // Without a cache the answer is a new set on each call.
    if (cache.is_none()) return PythonExtensionCache::python_set(hx::reqs::php_modules(code));
    PythonExtensionCache filled(cache);
    // The cache is filled in place; this call's return value is not used.
    hx::reqs::php_modules(code, &filled);
    // The set the cache holds, so that the caller sees the very object it keeps.
    return cache[ver];
  }, "ver"_a, "cache"_a = pybind::none());
  m.def("redis_installed", &hx::reqs::redis_installed);
  m.def("pick_php", [](pybind::handle want, pybind::handle have, pybind::handle php_min) {
    // None and "" both mean no code for want and php_min, and None for have means no installed
    // codes.
    return text(hx::reqs::pick_php(code_argument(want, "want"), codes_argument(have),
                                   code_argument(php_min, "php_min")));
  }, "want"_a, "have"_a, "php_min"_a = "");
  m.def("installed_php", [] { return text_list(hx::reqs::installed_php()); });
  m.def("check", [](pybind::handle site, pybind::handle have_php, pybind::object cache) -> pybind::object {
    std::optional<PythonExtensionCache> filled;
    // Built in place only when a cache is given; otherwise check receives nullptr.
    if (!cache.is_none()) filled.emplace(cache);
    std::optional<hx::json> result =
        hx::reqs::check(to_json(site), codes_argument(have_php), filled ? &*filled : nullptr);
    // None when check returns no result.
    return result ? to_python(*result) : pybind::none();
  }, "site"_a, "have_php"_a, "cache"_a = pybind::none());
}
