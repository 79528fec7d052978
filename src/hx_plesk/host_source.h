// The caller's Remote object as the scan's source shell, used through `host` and `run` by name;
// and the mail and DNS module's Plesk readers, bound by name at the scan's mail step.
// Header-only, included by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include "base/host_python.h"
#include "hx_plesk/scan.h"
#include "hx_plesk/source_shell.h"

namespace hx::plesk::bind {

namespace pybind = pybind11;

class HostSource : public SourceShell {
 public:
  explicit HostSource(pybind::object remote) : remote_(std::move(remote)) {}

  std::string host() override { return hx::py::text_form(remote_.attr("host")); }

  CommandResult run(const std::string& command, int timeout_seconds) override {
    pybind::object result = remote_.attr("run")(hx::py::text(command), pybind::arg("timeout") = timeout_seconds);
    if (!PySequence_Check(result.ptr()) || pybind::len(result) != 3)
      throw pybind::value_error("run must return (exit code, output, error output)");
    CommandResult out;
    out.code = pybind::cast<int>(result[pybind::int_(0)]);
    out.out = text_or_empty(result[pybind::int_(1)]);
    out.err = text_or_empty(result[pybind::int_(2)]);
    return out;
  }

  const pybind::object& object() const { return remote_; }

 private:
  static std::string text_or_empty(pybind::handle value) { return value.is_none() ? "" : hx::py::utf8(value); }
  pybind::object remote_;
};

class HostMailReaders : public MailReaders {
 public:
  HostMailReaders(pybind::object remote, pybind::object only_domains)
      : remote_(std::move(remote)), only_domains_(std::move(only_domains)) {}

  void bind() override { module_ = pybind::module_::import("hx_maildns"); }
  Answer mailboxes(const DomainFilter& filter) override { return call("plesk_mail", filter); }
  Answer zones(const DomainFilter& filter) override { return call("plesk_zones", filter); }

 private:
  Answer call(const char* reader, const DomainFilter& filter) {
    Answer answer;
    // A reader's warnings (a mailbox left out, sizes that could not be read) go to the scan's.
    pybind::module_ warnings = pybind::module_::import("warnings");
    pybind::object catching = warnings.attr("catch_warnings")(pybind::arg("record") = true);
    pybind::list caught = catching.attr("__enter__")();
    warnings.attr("simplefilter")("always");
    try {
      pybind::object names = pybind::none();
      if (!filter.all) names = pybind::set(only_domains_);
      answer.records = hx::py::to_json(module_.attr(reader)(remote_, names));
    } catch (pybind::error_already_set& error) {
      catching.attr("__exit__")(pybind::none(), pybind::none(), pybind::none());
      // An interrupt or an exit request is no failure of the reader.
      if (!error.matches(PyExc_Exception)) throw;
      answer.error = hx::py::text_form(error.value());
      return answer;
    }
    catching.attr("__exit__")(pybind::none(), pybind::none(), pybind::none());
    for (pybind::handle warning : caught)
      if (PyObject_IsSubclass(warning.attr("category").ptr(), PyExc_RuntimeWarning) == 1)
        answer.warnings.push_back(hx::py::text_form(warning.attr("message")));
    return answer;
  }

  pybind::object remote_;
  pybind::object only_domains_;
  pybind::object module_;
};

}  // namespace hx::plesk::bind
