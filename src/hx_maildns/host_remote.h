// A Remote object of the caller, used through its `run` method by name, as the shell of the
// Plesk readers; and a caller's collection of domain names as their filter. Header-only,
// included by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include "base/host_python.h"
#include "hx_maildns/remote_shell.h"

namespace hx::maildns::bind {

class HostRemote : public RemoteShell {
 public:
  explicit HostRemote(pybind11::object remote) : remote_(std::move(remote)) {}

  // Only the standard output of the result is read.
  CommandResult run(const std::string& command, double timeout) override {
    namespace pybind = pybind11;
    pybind::object result = remote_.attr("run")(hx::py::text(command),
                                                pybind::arg("timeout") = static_cast<long long>(timeout));
    CommandResult out;
    out.out = hx::py::utf8(result[pybind::int_(1)]);
    return out;
  }

  // Errors of `run` are the host's exceptions; str() of one is its text.
  std::string error_text(const std::exception& error) const override {
    if (auto* python = dynamic_cast<const pybind11::error_already_set*>(&error))
      return hx::py::text_form(python->value());
    return error.what();
  }

  // An interrupt or an exit request is no failure of the command.
  bool recoverable(const std::exception& error) const override {
    auto* python = dynamic_cast<const pybind11::error_already_set*>(&error);
    return !python || python->matches(PyExc_Exception);
  }

 private:
  pybind11::object remote_;
};

// None or an empty collection: every domain; otherwise the names the collection holds.
inline DomainFilter domain_filter(pybind11::object only_domains) {
  DomainFilter filter;
  if (only_domains.is_none()) return filter;
  int truth = PyObject_IsTrue(only_domains.ptr());
  if (truth < 0) throw pybind11::error_already_set();
  if (!truth) return filter;
  filter.all = false;
  // Only a collection that can be walked again is listed: an iterator would be used up.
  if (PySequence_Check(only_domains.ptr()) || PyAnySet_Check(only_domains.ptr()) || PyDict_Check(only_domains.ptr())) {
    std::vector<std::string> names;
    for (pybind11::handle name : only_domains)
      if (PyUnicode_Check(name.ptr())) names.push_back(hx::py::utf8(name));
    filter.names = std::move(names);
  }
  filter.holds = [only_domains](const std::string& domain) {
    int held = PySequence_Contains(only_domains.ptr(), hx::py::text(domain).ptr());
    if (held < 0) throw pybind11::error_already_set();
    return held == 1;
  };
  return filter;
}

}  // namespace hx::maildns::bind
