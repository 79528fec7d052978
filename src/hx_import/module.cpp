// Bindings of hx_import: the Importer class with its exact Python surface. Its item operations,
// _create_site, rewrite_paths and installed_php are looked up on the Python object, so that a
// replacement set on the object or in a subclass is the one the importer calls. The records
// (report, progress, the site maps, _php) are Python objects, the same ones on every read: the
// C++ importer gets them on entry to each method and gives them back, in place, on the way out
// and around every call into Python code.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <type_traits>

#include "base/control_chars.h"
#include "base/host_process.h"
#include "base/host_python.h"
#include "hx_import/bind_target_check.h"
#include "hx_import/databases/binlog_trust.h"
#include "hx_import/databases/collations.h"
#include "hx_import/databases/database_import.h"
#include "hx_import/databases/dump_filter.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/mysql_users.h"
#include "hx_import/importer.h"
#include "hx_import/passwords.h"
#include "hx_import/platform/host_maildns.h"
#include "hx_import/platform/host_panel.h"
#include "hx_import/platform/host_records.h"
#include "hx_import/platform/layout.h"
#include "hx_import/platform/pure_ftpd.h"
#include "hx_import/sites/site_not_imported.h"

namespace pybind = pybind11;
using namespace pybind::literals;
using hx::import::Importer;
using hx::import::PathPairs;
using hx::import::py::HostDns;
using hx::import::py::HostMail;
using hx::import::py::HostPanel;
using hx::import::py::HostRemote;
using hx::import::py::merged;
using hx::import::py::merged_pairs;
using hx::py::text;
using hx::py::text_form;
using hx::py::to_json;
using hx::py::to_python;
using hx::py::utf8;

namespace {

// The Python object's state: the importer, plus the fields that are Python objects as given.
// Between calls the Python records are the truth; `php` is a null handle until _php is set.
// `known` holds what each record was when last handed over, which the Python object still
// equals while the importer runs.
struct PyImporter {
  std::unique_ptr<Importer> core;
  // The manifest, selection and params as given to the constructor or the setters; `remote` and
  // `bm` start as None and are replaced when the importer first builds them or when a setter
  // assigns them.
  pybind::object m, sel, p, remote, bm;
  // These are null handles until the constructor's from_core fills the first five; `php` stays
  // null until `_php` is assigned or the importer produces a PHP list.
  pybind::object site_ids, site_paths, path_map, report, progress, php;
  // Each field is passed to `merged` as the record's last handed-over value and then updated, in
  // both directions.
  struct {
    hx::json site_ids, site_paths, report, progress;
    PathPairs path_map;
  } known;
  // Set only by the load_panel factory, so `get`, `public` and `panelSite` need the importer to
  // have loaded its panel first.
  std::shared_ptr<HostPanel> panel;
};

// Converts each string with `text`, keeping order; an empty vector gives an empty list.
pybind::list text_list(const std::vector<std::string>& items) {
  pybind::list list;
  for (const auto& item : items) list.append(text(item));
  return list;
}

// None gives an empty vector; any other iterable is read item by item through `utf8`.
std::vector<std::string> texts_of(pybind::handle items) {
  std::vector<std::string> out;
  if (items.is_none()) return out;
  for (auto item : items) out.push_back(utf8(item));
  return out;
}

// Each element is indexed at 0 and 1, so ("a", "b", "c") gives the pair (a, b) and an element
// shorter than two raises.
PathPairs pairs_of(pybind::handle pairs) {
  PathPairs out;
  for (auto pair : pairs) {
    pybind::sequence both = pybind::reinterpret_borrow<pybind::sequence>(pair);
    out.emplace_back(utf8(both[0]), utf8(both[1]));
  }
  return out;
}

// The reverse of pairs_of: a list of (old, new) 2-tuples.
pybind::list pairs_list(const PathPairs& pairs) {
  pybind::list list;
  for (const auto& [old_path, new_path] : pairs) list.append(pybind::make_tuple(text(old_path), text(new_path)));
  return list;
}

// Which records a call hands over.
enum Records : unsigned {
  // Bit flags, combined with `|`; a call names only the records its C++ method reads or writes.
  SITE_IDS = 1,
  SITE_PATHS = 2,
  PATH_MAP = 4,
  REPORT = 8,
  PROGRESS = 16,
  PHP = 32,
  // The union of the six flags: 1 + 2 + 4 + 8 + 16 + 32 = 63.
  ALL_RECORDS = 63,
};

// The Python records into the C++ importer.
void to_core(PyImporter& self, unsigned records) {
  // Each chosen record is converted once and stored in both the importer and `known`, so `known`
  // starts equal to what the importer works on.
  Importer& core = *self.core;
  if (records & SITE_IDS) self.known.site_ids = core.site_ids = to_json(self.site_ids);
  if (records & SITE_PATHS) self.known.site_paths = core.site_paths = to_json(self.site_paths);
  if (records & PATH_MAP) self.known.path_map = core.path_map = pairs_of(self.path_map);
  if (records & REPORT) self.known.report = core.report = to_json(self.report);
  if (records & PROGRESS) self.known.progress = core.progress = to_json(self.progress);
  // `_php` has no entry in `known`; a null handle or None empties the importer's optional rather
  // than giving it an empty list.
  if (records & PHP) {
    if (self.php && !self.php.is_none())
      core.php = texts_of(self.php);
    else
      core.php.reset();
  }
}

// What the C++ importer did to the records, into the same Python objects.
void from_core(PyImporter& self, unsigned records) {
  // Works on the Python side only; the importer's records are read, never changed here.
  Importer& core = *self.core;
  // The Python object is rebuilt by `merged` against the last handed-over value, then that value
  // becomes the new `known`.
  auto hand_back = [](pybind::object& target, const hx::json& value, hx::json& known) {
    target = merged(target, value, &known);
    known = value;
  };
  if (records & SITE_IDS) hand_back(self.site_ids, core.site_ids, self.known.site_ids);
  if (records & SITE_PATHS) hand_back(self.site_paths, core.site_paths, self.known.site_paths);
  // An unchanged path map leaves the Python object as it is; a null handle, as on the
  // constructor's first call, makes the list be built regardless.
  if ((records & PATH_MAP) && (!self.path_map || core.path_map != self.known.path_map)) {
    self.path_map = merged_pairs(self.path_map, core.path_map);
    self.known.path_map = core.path_map;
  }
  if (records & REPORT) hand_back(self.report, core.report, self.known.report);
  if (records & PROGRESS) hand_back(self.progress, core.progress, self.known.progress);
  // When the importer holds no PHP list, the Python `_php` is left as it was rather than cleared.
  if ((records & PHP) && core.php) self.php = merged(self.php, hx::json(*core.php));
}

// Runs `body` with the records handed in and handed back (when `inward`: a binding entered from
// Python), or handed out and taken back (a call from the importer into Python code); also when
// `body` fails, whose error then wins over one of the hand-back.
template <class Body>
auto across(PyImporter& self, bool inward, unsigned records, Body&& body) -> decltype(body()) {
  // Inward (Python calls a binding): records go into the importer first and come back after.
  // Outward (the importer calls Python): the importer's state is written into the Python objects
  // first, and whatever Python code did to them is read back after.
  auto enter = inward ? to_core : from_core;
  auto leave = inward ? from_core : to_core;
  enter(self, records);
  try {
    // Splits void and value-returning bodies so `result` is never declared with type void.
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      leave(self, records);
    } else {
      auto result = body();
      leave(self, records);
      return result;
    }
  } catch (...) {
    // The records are handed over even after a failure, so both sides agree; an error from this
    // hand-over is dropped so the body's error is the one rethrown.
    try {
      leave(self, records);
    } catch (...) {
    }
    throw;
  }
}

// Raises pybind11's cast error when `self` is not an Importer instance.
PyImporter& state(pybind::handle self) { return self.cast<PyImporter&>(); }

// hx_import.SiteNotImported: what an FTP account or cron entry raises while its site is missing.
PyObject* site_not_imported = nullptr;

// The importer's operations as the Python object holds them.
class PyOperations : public hx::import::Operations {
 public:
  // `state_` refers into the instance that `self_` holds a reference to, so it stays valid for
  // this object's lifetime.
  explicit PyOperations(pybind::object self) : self_(std::move(self)), state_(state(self_)) {}

  // The method named `name` is looked up on the Python object at each call, so an attribute set on
  // the instance or overridden in a subclass is the one called.
  void item(const std::string& name, const hx::json& item) override {
    across(state_, false, ALL_RECORDS, [&] { self_.attr(name.c_str())(to_python(item)); });
  }

  void create_site(const hx::json& site, const std::string& domain, const std::string& path,
                   const std::string& php) override {
    // Same pattern for `_create_site`: all records are handed out before the Python call and read
    // back after it.
    across(state_, false, ALL_RECORDS, [&] { self_.attr("_create_site")(to_python(site), text(domain), text(path), text(php)); });
  }

  // The cast to long long runs inside the body, so a non-integer result still gets the records
  // read back before the cast error propagates.
  long long rewrite_paths(const std::string& root, const PathPairs& pairs) override {
    return across(state_, false, ALL_RECORDS,
                  [&] { return self_.attr("rewrite_paths")(text(root), pairs_list(pairs)).cast<long long>(); });
  }

  // A None result from Python gives an empty list, through texts_of.
  std::vector<std::string> installed_php() override {
    return across(state_, false, ALL_RECORDS, [&] { return texts_of(self_.attr("installed_php")()); });
  }

  // Turns a caught failure into a Failure: its message, a trace, and a third field set to true
  // only for the site-not-imported cases. Python errors that are not Exception subclasses, and
  // exceptions that are neither Python errors nor std::exception, propagate out unchanged.
  hx::import::Failure describe(std::exception_ptr error, const std::string& operation) override {
    try {
      std::rethrow_exception(error);
    } catch (pybind::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      if (site_not_imported && e.matches(site_not_imported)) return {text_form(e.value()), "", true};
      return describe_python(e, operation);
    } catch (const hx::import::SiteNotImported& e) {
      return {e.what(), "", true};
    } catch (const std::exception& e) {
      // An error of the importer's own C++ code: the exception Python would see for it.
      try {
        // Sets Python's error indicator for this C++ exception the way a binding would; if nothing
        // was set, a RuntimeError carrying what() stands in, and `fetched` takes whichever error
        // is pending.
        hx::py::raise_python(error);
      } catch (...) {
      }
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
      pybind::error_already_set fetched;
      return describe_python(fetched, operation);
    }
  }

 private:
  // The trace starts with a header naming the operation, e.g. "do_ftp" gives "Importer.run,
  // calling Importer.do_ftp", then any traceback frames, then the exception's own lines.
  static hx::import::Failure describe_python(pybind::error_already_set& e, const std::string& operation) {
    pybind::module_ traceback = pybind::module_::import("traceback");
    std::string trace = "Traceback (most recent call last):\n  Importer.run, calling Importer." + operation + "\n";
    if (e.trace() && !e.trace().is_none())
      for (auto line : traceback.attr("format_tb")(e.trace())) trace += utf8(line);
    // The error's own line carries its message, whose values from outside stay on that line.
    for (auto line : traceback.attr("format_exception_only")(e.type(), e.value()))
      trace += hx::escape_controls_keep_end(utf8(line));
    // The message is the exception value's text form, and the second field is the assembled trace.
    return {text_form(e.value()), trace};
  }

  // A reference to the Python object, so attribute lookups reach the instance and its subclass.
  pybind::object self_;
  PyImporter& state_;
};

// The item operations that are module functions taking the importer, installed as its methods.
void install_method(pybind::module_& m, pybind::object cls, const char* function, const char* method) {
  // An instance-method wrapper binds the instance as the first argument, so the module function
  // `_do_mailbox(self, box)` becomes `importer.do_mailbox(box)`; the new reference is stolen into
  // the object set on the class.
  PyObject* bound = PyInstanceMethod_New(m.attr(function).ptr());
  if (!bound) throw pybind::error_already_set();
  pybind::setattr(cls, method, pybind::reinterpret_steal<pybind::object>(bound));
}

// A (code, out, err) tuple, with both streams converted with `text`.
pybind::tuple result_tuple(const hx::CommandResult& result) {
  return pybind::make_tuple(result.code, text(result.out), text(result.err));
}

// The dump without the import's tracking: the opening statement, each line as the schema
// rewrites leave it, and the sink closed; a client gone away ends it quietly.
void feed_dump(pybind::handle source, pybind::handle sink) {
  // The opening is written before any line. Each source line is converted to bytes and rewritten,
  // and lines that come back empty are dropped.
  sink.attr("write")(pybind::bytes(std::string(hx::import::DUMP_OPENING)));
  try {
    for (auto line : source) {
      std::optional<std::string> out = hx::import::rewrite_dump_line(std::string(pybind::bytes(pybind::reinterpret_borrow<pybind::object>(line))));
      if (out) sink.attr("write")(pybind::bytes(*out));
    }
  } catch (pybind::error_already_set& e) {
    // A broken pipe stops the feeding and still closes the sink. Any other error propagates, and
    // then the sink is not closed here.
    if (!e.matches(PyExc_BrokenPipeError)) throw;
  }
  try {
    // Errors from closing are ignored.
    sink.attr("close")();
  } catch (pybind::error_already_set&) {
  }
}

// Raises AttributeError in Python's own wording, so hasattr() and getattr() with a default treat
// the attribute as absent.
void missing_attribute(const char* name) {
  throw pybind::attribute_error(std::string("'Importer' object has no attribute '") + name + "'");
}

}  // namespace

PYBIND11_MODULE(hx_import, m) {
  // Registered first, so that later failures in this function are translated.
  hx::py::register_errors();
  // The exception class derives from Exception, so `describe` does not rethrow it past its first
  // check.
  site_not_imported = PyErr_NewExceptionWithDoc(
      "hx_import.SiteNotImported",
      "An FTP account or cron entry whose website is not on this server: the run loop logs it as a warning "
      "and leaves the item to a later run.",
      PyExc_Exception, nullptr);
  if (!site_not_imported) throw pybind::error_already_set();
  // The module gets its own reference, while the global keeps the one returned on creation.
  m.attr("SiteNotImported") = pybind::reinterpret_borrow<pybind::object>(site_not_imported);
  // A C++ SiteNotImported raised through any binding of this module reaches Python as
  // hx_import.SiteNotImported; other exceptions are rethrown past this translator to the next one.
  pybind::register_local_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const hx::import::SiteNotImported& e) {
      PyErr_SetString(site_not_imported, e.what());
    }
  });
  hx::py::install_host_runner();
  m.doc() = "Harbex import engine: the importer of a job's chosen sites and data.";
  // Importing here makes a missing hx_common fail this module's import rather than a later call
  // that builds a Remote.
  pybind::module_::import("hx_common");

  m.attr("WWWROOT") = text(hx::import::WWWROOT);
  // Exposed as a tuple built from the converted list.
  pybind::list endings = text_list(hx::import::TEXT_EXT);
  m.attr("TEXT_EXT") = pybind::tuple(endings);
  m.attr("PUREPW") = text(hx::import::PUREPW);
  m.attr("PUREDB") = text(hx::import::PUREDB);
  m.attr("PUREPASSWD") = text(hx::import::PUREPASSWD);
  // The length defaults to 20 when `n` is not given.
  m.def("_pw", [](size_t n) { return text(hx::import::generated_password(n)); }, "n"_a = 20);
  m.attr("MYSQL") = text(hx::import::MYSQL);
  {
    // The patterns are compiled once, at module load; MARIA_TYPES is a list of (compiled pattern,
    // replacement) tuples.
    pybind::module_ re = pybind::module_::import("re");
    pybind::list types;
    for (const auto& entry : hx::import::MARIA_TYPE_PATTERNS)
      types.append(pybind::make_tuple(re.attr("compile")(text(entry.pattern)), text(entry.replacement)));
    m.attr("MARIA_TYPES") = types;
    m.attr("COLLATION_FIX") = re.attr("compile")(text(hx::import::COLLATION_FIX_PATTERN));
    m.attr("OLD_MODES") = re.attr("compile")(text(hx::import::OLD_MODES_PATTERN));
  }
  // Returns None for a line that the rewrite drops, and bytes otherwise.
  m.def("_rewrite_dump_line", [](pybind::bytes line) -> pybind::object {
          std::optional<std::string> out = hx::import::rewrite_dump_line(std::string(line));
          return out ? pybind::object(pybind::bytes(*out)) : pybind::none();
        },
        "line"_a);
  // The collation that the import gives a uca1400 one on the server whose VERSION() is `server`.
  m.def("_fitting_collation", [](const std::string& name, const std::string& server) -> pybind::object {
          // A `server` string that does not parse raises ValueError before any lookup.
          std::optional<hx::import::ServerVersion> version = hx::import::server_version(server);
          if (!version) throw pybind::value_error("not a server version: " + server);
          std::optional<std::string> fit = hx::import::fitting_collation(name, *version);
          return fit ? pybind::object(text(*fit)) : pybind::none();
        },
        "name"_a, "server"_a);
  // The clause that gives an account the stored hash `hash` of `plugin` again on the server
  // whose VERSION() is `server`; None where that server has no form for it.
  m.def("_hash_clause", [](const std::string& plugin, pybind::bytes hash, const std::string& server) -> pybind::object {
          std::optional<hx::import::ServerVersion> version = hx::import::server_version(server);
          if (!version) throw pybind::value_error("not a server version: " + server);
          // The hash is taken as bytes and passed through together with the plugin name.
          std::optional<std::string> clause = hx::import::hash_clause({plugin, std::string(hash)}, *version);
          return clause ? pybind::object(text(*clause)) : pybind::none();
        },
        "plugin"_a, "hash"_a, "server"_a);
  // Before the job `jid` is removed, under its worker lock: its MySQL users get back the password
  // that an import of it which did not end left changed. The lines that the answer adds.
  m.def("_put_back_mysql_users", [](const std::string& jid) {
          // The panel is built with None for the panelSite module; only the public module is
          // given.
          HostPanel panel(hx::import::py::panel_module("public"), pybind::none());
          return text_list(hx::import::put_back_job(panel, jid));
        },
        "jid"_a);
  // Before the job `jid` is removed, under its worker lock: log_bin_trust_function_creators back
  // to 0 where an import of it that did not end left it set. The lines that the answer adds.
  m.def("_put_back_binlog_trust", [](const std::string& jid) {
          HostPanel panel(hx::import::py::panel_module("public"), pybind::none());
          return text_list(hx::import::settle_binlog_trust_of_job(panel, jid));
        },
        "jid"_a);
  // The poll's note on an import of `databases` databases into a server that logs binary
  // changes, or None.
  m.def("_binlog_trust_note", [](long long databases) -> pybind::object {
          // Built the same way as the two helpers above, with only the public module.
          HostPanel panel(hx::import::py::panel_module("public"), pybind::none());
          std::optional<std::string> note = hx::import::binlog_trust_note(panel, databases);
          if (!note) return pybind::none();
          // A note that is present is returned as a Python str; an absent one gives None.
          return pybind::str(*note);
        },
        "databases"_a);
  m.def("_feed_dump", &feed_dump, "source"_a, "sink"_a);
  // What this server holds under the names of the job's items, and what an import would do.
  m.def("_check_target", &hx::import::py::check_target, "jid"_a);

  // `dynamic_attr` lets instances take extra attributes, which is how the per-object replacements
  // that PyOperations looks up can be set.
  pybind::class_<PyImporter> importer(m, "Importer", pybind::dynamic_attr());
  importer
      .def(pybind::init([](pybind::object jid, pybind::object manifest, pybind::object selection,
                           pybind::object params) {
             auto self = std::make_unique<PyImporter>();
             self->m = manifest;
             self->sel = selection;
             self->p = params;
             self->remote = pybind::none();
             self->bm = pybind::none();
             // The lambdas stored in the importer capture this raw pointer; they live inside
             // `core`, which this same PyImporter owns, so they do not outlive it.
             PyImporter* raw = self.get();
             // The Remote is built lazily from params and kept in `remote`, so Python reads the
             // same object that the importer wraps.
             auto make_remote = [raw, params]() -> std::shared_ptr<hx::import::RemoteCopy> {
               raw->remote = pybind::module_::import("hx_common").attr("Remote").attr("from_params")(params);
               return std::make_shared<HostRemote>(raw->remote);
             };
             // Loads both panel modules and stores the HostPanel in `panel`, where the `get`,
             // `public` and `panelSite` bindings read it.
             auto load_panel = [raw]() -> std::shared_ptr<hx::import::Panel> {
               pybind::object public_module = hx::import::py::panel_module("public");
               pybind::object panel_site_module = hx::import::py::panel_module("panelSite");
               raw->panel = std::make_shared<HostPanel>(public_module, panel_site_module);
               return raw->panel;
             };
             // The Python arguments are converted to JSON here; later changes to those objects
             // reach the importer only through the `m`, `sel` and `p` setters.
             self->core = std::make_unique<Importer>(utf8(jid), to_json(manifest), to_json(selection),
                                                     to_json(params), make_remote, load_panel);
             // The mail object is created on first use and kept in `bm` for Python to read.
             self->core->make_mail = [raw]() -> std::shared_ptr<hx::import::MailServer> {
               raw->bm = pybind::module_::import("hx_maildns").attr("BillionMail")();
               return std::make_shared<HostMail>(raw->bm);
             };
             self->core->load_dns = []() -> std::shared_ptr<hx::import::DnsPanel> {
               return std::make_shared<HostDns>(hx::import::py::panel_module("ssl_dnsV2.dns_manager"));
             };
             // `unlocked` runs a step with the GIL released and `locked` runs one with it held.
             self->core->unlocked = [](const std::function<void()>& step) {
               pybind::gil_scoped_release unlocked;
               step();
             };
             self->core->locked = [](const std::function<void()>& step) {
               pybind::gil_scoped_acquire locked;
               step();
             };
             // Builds the Python records from the importer's initial values; `path_map` is still a
             // null handle, so it is always built here.
             from_core(*self, ALL_RECORDS);
             return self;
           }),
           "jid"_a, "manifest"_a, "selection"_a, "params"_a)
      .def("save_progress", [](PyImporter& self) { across(self, true, PROGRESS, [&] { self.core->save_progress(); }); })
      .def("L", [](PyImporter& self, pybind::handle msg, const std::string& level) {
             // Only the report record is handed over; `msg` is turned into text with text_form, so
             // any object is accepted.
             across(self, true, REPORT, [&] { self.core->L(text_form(msg), level); });
           },
           "msg"_a, "level"_a = "info")
      .def("chosen", [](PyImporter& self, const std::string& kind) {
             // Hands over no records; the chosen items are converted to Python on each call.
             pybind::list items;
             for (const auto& item : self.core->chosen(kind)) items.append(to_python(item));
             return items;
           },
           "kind"_a)
      .def("get", [](PyImporter& self, pybind::kwargs kw) {
             // Builds the public module's dict_obj with each keyword argument set as an attribute;
             // the panel must already be loaded.
             pybind::object get = self.panel->public_module.attr("dict_obj")();
             for (auto item : kw) pybind::setattr(get, item.first, item.second);
             return get;
           })
      .def("installed_php", [](PyImporter& self) { return text_list(self.core->installed_php()); })
      .def("pick_php", [](PyImporter& self, pybind::handle want, pybind::handle have) {
             // A `want` of None is passed as an empty string.
             std::string wanted = want.is_none() ? "" : utf8(want);
             return text(Importer::pick_php(wanted, texts_of(have)));
           },
           "want"_a, "have"_a)
      .def("run", [](pybind::object self) {
             // Operations bound to this Python object let overrides of the item methods,
             // `_create_site`, `rewrite_paths` and `installed_php` be called during the run.
             PyOperations operations(self);
             PyImporter& records = state(self);
             across(records, true, ALL_RECORDS, [&] { records.core->run(operations); });
             // Returns the same report object that the hand-back updated.
             return records.report;
           })
      .def("do_sites", [](pybind::object self, pybind::handle s) {
             PyOperations operations(self);
             PyImporter& records = state(self);
             across(records, true, ALL_RECORDS, [&] { records.core->do_sites(operations, to_json(s)); });
           },
           "s"_a)
      .def("do_ftp", [](PyImporter& self, pybind::handle f) {
             // The importer's FTP step gets no operations object, so no Python overrides are
             // involved.
             across(self, true, ALL_RECORDS, [&] { self.core->do_ftp(to_json(f)); });
           },
           "f"_a)
      .def("do_cron", [](pybind::object self, pybind::handle c) {
             PyOperations operations(self);
             PyImporter& records = state(self);
             across(records, true, ALL_RECORDS, [&] { records.core->do_cron(operations, to_json(c)); });
           },
           "c"_a)
      .def("mysql_env", [](PyImporter& self) {
             pybind::dict env;
             // The importer's MySQL environment as a dict of str to str.
             for (const auto& [name, value] : hx::import::mysql_env(*self.core)) env[text(name)] = text(value);
             return env;
           })
      .def("mysql", [](PyImporter& self, const std::string& sql, pybind::handle db, bool stdin) {
             // A `db` of None is passed as an empty string.
             std::string database = db.is_none() ? "" : utf8(db);
             return result_tuple(hx::import::mysql(*self.core, sql, database, stdin));
           },
           "sql"_a, "db"_a = pybind::none(), "stdin"_a = false)
      .def("ensure_user", [](PyImporter& self, pybind::handle u) {
             across(self, true, ALL_RECORDS, [&] { hx::import::ensure_user(*self.core, to_json(u)); });
           },
           "u"_a)
      .def("do_databases", [](PyImporter& self, pybind::handle d) {
             across(self, true, ALL_RECORDS, [&] { hx::import::do_databases(*self.core, to_json(d)); });
           },
           "d"_a)
      .def_property("_users_done",
                    [](PyImporter& self) -> pybind::object {
                      // An empty optional reads as a missing attribute; otherwise only the names
                      // are returned, as a set.
                      if (!self.core->users_done) missing_attribute("_users_done");
                      pybind::set names;
                      for (const auto& entry : *self.core->users_done) names.add(text(entry.first));
                      return names;
                    },
                    [](PyImporter& self, pybind::handle names) {
                      // Assignment replaces any earlier map, and each name gets a
                      // default-constructed entry.
                      self.core->users_done.emplace();
                      for (auto name : names) (*self.core->users_done)[utf8(name)] = {};
                    })
      .def("_create_site", [](pybind::object self, pybind::handle s, const std::string& domain,
                              const std::string& path, const std::string& php) {
             PyOperations operations(self);
             PyImporter& records = state(self);
             across(records, true, ALL_RECORDS, [&] { records.core->create_site(operations, to_json(s), domain, path, php); });
           },
           "s"_a, "domain"_a, "path"_a, "php"_a)
      .def("rewrite_paths", [](PyImporter& self, const std::string& root, pybind::handle pairs) {
             // The pairs are converted while the GIL is still held; the C++ rewrite then runs
             // without it, and no records are handed over.
             PathPairs list = pairs_of(pairs);
             pybind::gil_scoped_release unlocked;
             return self.core->rewrite_paths(root, list);
           },
           "root"_a, "pairs"_a)
      .def("site_path", [](PyImporter& self, const std::string& domain) -> pybind::object {
             // Only the site-paths record is handed over, and a missing path gives None.
             std::optional<std::string> path = across(self, true, SITE_PATHS, [&] { return self.core->site_path(domain); });
             return path ? pybind::object(text(*path)) : pybind::none();
           },
           "domain"_a)
      .def_property("jid", [](PyImporter& self) { return text(self.core->jid); },
                    [](PyImporter& self, const std::string& jid) { self.core->jid = jid; })
      .def_property("m", [](PyImporter& self) { return self.m; },
                    [](PyImporter& self, pybind::object value) {
                      // The value is converted before anything is stored, so a value that cannot
                      // be converted leaves both copies as they were.
                      self.core->m = to_json(value);
                      self.m = value;
                    })
      .def_property("sel", [](PyImporter& self) { return self.sel; },
                    [](PyImporter& self, pybind::object value) {
                      self.core->sel = to_json(value);
                      self.sel = value;
                    })
      .def_property("p", [](PyImporter& self) { return self.p; },
                    [](PyImporter& self, pybind::object value) {
                      self.core->p = to_json(value);
                      self.p = value;
                    })
      .def_property("remote", [](PyImporter& self) { return self.remote; },
                    [](PyImporter& self, pybind::object value) {
                      // None clears the importer's remote, and any other object is wrapped.
                      self.core->remote = value.is_none() ? nullptr : std::make_shared<HostRemote>(value);
                      self.remote = value;
                    })
      .def_property("site_ids", [](PyImporter& self) { return self.site_ids; },
                    [](PyImporter& self, pybind::object value) { self.site_ids = value; })
      .def_property("site_paths", [](PyImporter& self) { return self.site_paths; },
                    [](PyImporter& self, pybind::object value) { self.site_paths = value; })
      .def_property("path_map", [](PyImporter& self) { return self.path_map; },
                    [](PyImporter& self, pybind::object value) { self.path_map = value; })
      .def_property("report", [](PyImporter& self) { return self.report; },
                    [](PyImporter& self, pybind::object value) { self.report = value; })
      .def_property("_bm", [](PyImporter& self) { return self.bm; },
                    [](PyImporter& self, pybind::object value) {
                      // Same as `remote`: None clears the importer's mail object, and any other
                      // object is wrapped.
                      self.core->bm = value.is_none() ? nullptr : std::make_shared<HostMail>(value);
                      self.bm = value;
                    })
      .def_property("public", [](PyImporter& self) { return self.panel->public_module; },
                    [](PyImporter& self, pybind::object value) { self.panel->public_module = value; })
      .def_property("panelSite", [](PyImporter& self) { return self.panel->panel_site_module; },
                    [](PyImporter& self, pybind::object value) { self.panel->panel_site_module = value; })
      .def_property("progress_file", [](PyImporter& self) { return text(self.core->progress_file); },
                    [](PyImporter& self, const std::string& value) { self.core->progress_file = value; })
      .def_property("progress", [](PyImporter& self) { return self.progress; },
                    [](PyImporter& self, pybind::object value) { self.progress = value; })
      .def_property("_php",
                    [](PyImporter& self) -> pybind::object {
                      // Absent until assigned or until the importer produces a PHP list.
                      if (!self.php) missing_attribute("_php");
                      return self.php;
                    },
                    [](PyImporter& self, pybind::object value) { self.php = value; });

  // A module function taking the importer explicitly; it passes no operations object, and it
  // becomes a method through install_method.
  m.def("_do_mailbox", [](pybind::object self, pybind::handle box) {
    PyImporter& records = state(self);
    across(records, true, ALL_RECORDS, [&] { records.core->do_mailbox(to_json(box)); });
  }, "self"_a, "box"_a);
  m.def("_do_zone", [](pybind::object self, pybind::handle zone) {
    // The zone step gets operations, so overrides on the object apply to it.
    PyOperations operations(self);
    PyImporter& records = state(self);
    across(records, true, ALL_RECORDS, [&] { records.core->do_zone(operations, to_json(zone)); });
  }, "self"_a, "zone"_a);
  // Installed last, after the Importer class exists, as the methods do_mailbox and do_zone.
  install_method(m, importer, "_do_mailbox", "do_mailbox");
  install_method(m, importer, "_do_zone", "do_zone");
}
