// The caller's Remote object as the account download's source, used through `host`, `run` and
// `rsync_from` by name. Header-only, included by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include "base/host_python.h"
#include "hx_cpanel/fetch_account.h"

namespace hx::cpanel::bind {

namespace pybind = pybind11;

class HostAccountSource : public AccountSource {
 public:
  explicit HostAccountSource(pybind::object remote) : remote_(std::move(remote)) {}

  std::string host() override { return hx::py::text_form(remote_.attr("host")); }

  CommandResult run(const std::string& command, int timeout_seconds) override {
    return triple(remote_.attr("run")(hx::py::text(command), pybind::arg("timeout") = timeout_seconds));
  }

  CommandResult rsync_from(const std::string& src, const std::string& dst, int timeout_seconds) override {
    return triple(remote_.attr("rsync_from")(hx::py::text(src), hx::py::text(dst), pybind::arg("timeout") = timeout_seconds,
                                             pybind::arg("links") = false));
  }

  // Errors of the Remote are the host's exceptions; str() of one is its text.
  std::string error_text(const std::exception& error) const override {
    if (auto* python = dynamic_cast<const pybind::error_already_set*>(&error)) return hx::py::text_form(python->value());
    return error.what();
  }

  bool recoverable(const std::exception& error) const override {
    auto* python = dynamic_cast<const pybind::error_already_set*>(&error);
    return !python || python->matches(PyExc_Exception);
  }

 private:
  static CommandResult triple(pybind::object result) {
    if (!PySequence_Check(result.ptr()) || pybind::len(result) != 3)
      throw pybind::value_error("the Remote must return (exit code, output, error output)");
    CommandResult out;
    out.code = pybind::cast<int>(result[pybind::int_(0)]);
    out.out = result[pybind::int_(1)].is_none() ? "" : hx::py::utf8(result[pybind::int_(1)]);
    out.err = result[pybind::int_(2)].is_none() ? "" : hx::py::utf8(result[pybind::int_(2)]);
    return out;
  }

  pybind::object remote_;
};

}  // namespace hx::cpanel::bind
