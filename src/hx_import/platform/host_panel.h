// Host adapters of hx_import: aaPanel's panel modules and the source connection, reached as
// Python objects through the host interpreter. Header-only, included by the bindings alone.
#pragma once

#include <pybind11/pybind11.h>

#include "base/error.h"
#include "base/host_process.h"
#include "base/host_python.h"
#include "hx_import/platform/layout.h"
#include "hx_import/platform/panel.h"
#include "hx_import/platform/remote_copy.h"

namespace hx::import::py {

namespace pybind = pybind11;
using hx::py::text;
using hx::py::text_form;
using hx::py::to_json;
using hx::py::to_python;
using hx::py::utf8;

// One of aaPanel's modules by name from the panel's module path; an error that names it where
// it cannot be loaded.
inline pybind::object import_panel_module(const std::string& name) {
  try {
    return pybind::module_::import(name.c_str());
  } catch (pybind::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    throw Error("aaPanel's module " + name + " could not be loaded: " + text_form(e.value()));
  }
}

// Imports one of aaPanel's panel modules by name, as the panel itself finds them: in its two
// folders of classes, and, for those it ships sealed, through its own module loader
// (public.hook_import), installed once in the process as the panel installs it in its own.
inline pybind::object panel_module(const std::string& name) {
  static bool loader_installed = false;
  pybind::list path = pybind::module_::import("sys").attr("path");
  for (const std::string& dir : {PANEL_CLASS_DIR, PANEL_CLASS_V2_DIR}) {
    pybind::str folder = text(dir);
    if (!path.contains(folder)) path.append(folder);
  }
  if (!loader_installed) {
    pybind::object panel_public = import_panel_module("public");
    if (pybind::hasattr(panel_public, "hook_import")) panel_public.attr("hook_import")();
    loader_installed = true;
  }
  return import_panel_module(name);
}

class HostPanel : public Panel {
 public:
  HostPanel(pybind::object public_module, pybind::object panel_site_module)
      : public_module(std::move(public_module)), panel_site_module(std::move(panel_site_module)) {}

  long long count(const std::string& table, const std::string& condition, const json& value) override {
    pybind::object answer = query(table, condition, value).attr("count")();
    // aaPanel answers a failed query with its error text; it must not pass for a match.
    if (!PyLong_Check(answer.ptr()) || PyBool_Check(answer.ptr()))
      throw Error("aaPanel's " + table + " table could not be read: " + text_form(answer));
    return answer.cast<long long>();
  }

  json field(const std::string& table, const std::string& condition, const json& value,
             const std::string& column) override {
    return to_json(query(table, condition, value).attr("getField")(text(column)));
  }

  json add(const std::string& table, const std::string& columns, const json& values) override {
    pybind::tuple row(values.size());
    for (size_t i = 0; i < values.size(); ++i) row[i] = to_python(values[i]);
    return to_json(public_module.attr("M")(text(table)).attr("add")(text(columns), row));
  }

  PanelAnswer site(const std::string& method, const PanelArgs& args) override {
    pybind::object sites = panel_site_module.attr("panelSite")();
    pybind::object answer = sites.attr(method.c_str())(request(args));
    return {to_json(answer), text_form(answer)};
  }

  void service_reload() override { public_module.attr("serviceReload")(); }

  // aaPanel's request object: a dict_obj carrying each argument as an attribute, in order.
  pybind::object request(const PanelArgs& args) {
    pybind::object get = public_module.attr("dict_obj")();
    for (const auto& [name, value] : args) pybind::setattr(get, text(name), text(value));
    return get;
  }

  pybind::object public_module;
  pybind::object panel_site_module;

 private:
  pybind::object query(const std::string& table, const std::string& condition, const json& value) {
    pybind::object rows = public_module.attr("M")(text(table));
    return rows.attr("where")(text(condition), pybind::make_tuple(to_python(value)));
  }
};

class HostRemote : public RemoteCopy {
 public:
  explicit HostRemote(pybind::object remote) : remote_(std::move(remote)) {}

  CommandResult rsync_from(const std::string& src, const std::string& dst, const std::vector<std::string>& excludes,
                           std::optional<double> timeout, bool links, const common::SiteUser* as_user,
                           std::optional<unsigned long long> budget) override {
    using namespace pybind::literals;
    pybind::list patterns;
    for (const auto& pattern : excludes) patterns.append(text(pattern));
    pybind::object limit = timeout ? pybind::object(pybind::int_(static_cast<long long>(*timeout))) : pybind::none();
    // Only the keywords that differ from the defaults, so that any object with the method will do.
    pybind::dict options("excludes"_a = patterns, "timeout"_a = limit);
    if (!links) options["links"] = false;
    if (as_user) {
      options["as_user"] = text(as_user->login);
      options["webspace"] = text(as_user->webspace);
    }
    if (budget) options["budget"] = pybind::int_(*budget);
    return triple(remote_.attr("rsync_from")(text(src), text(dst), **options));
  }

  CommandResult run(const std::string& cmd, double timeout) override {
    using namespace pybind::literals;
    return triple(remote_.attr("run")(text(cmd), "timeout"_a = timeout));
  }

  std::unique_ptr<Process> popen(const std::string& cmd) override {
    using namespace pybind::literals;
    pybind::gil_scoped_acquire gil;
    pybind::module_ subprocess = pybind::module_::import("subprocess");
    pybind::object process = remote_.attr("popen")(text(cmd), "stdin"_a = subprocess.attr("DEVNULL"),
                                                   "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = subprocess.attr("PIPE"));
    return std::make_unique<hx::py::HostProcess>(process);
  }

 private:
  static CommandResult triple(const pybind::object& answer) {
    pybind::tuple result = answer;
    return {result[0].cast<int>(), utf8(result[1]), utf8(result[2])};
  }

  pybind::object remote_;
};

}  // namespace hx::import::py
