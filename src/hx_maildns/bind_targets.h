// Bindings of the module's command runner, the settings-file reader and the readiness checks
// of the mail and DNS targets.
#pragma once

#include "hx_maildns/bind_support.h"
#include "hx_maildns/command_runner.h"
#include "hx_maildns/readiness.h"
#include "hx_maildns/settings_file.h"

namespace hx::maildns::bind {

// Registers four functions on `m`. Each one turns its Python arguments into C++ values, calls the
// C++ function of the same role and returns plain tuples or converted values.
inline void define_targets(pybind::module_& m) {
  m.def("_run", [](pybind::handle argv, pybind::handle timeout, pybind::handle input) {
    std::vector<std::string> args;
    // Every item of `argv` is read as UTF-8 text, in order. An empty `argv` reaches run_command as
    // an empty list.
    for (pybind::handle arg : argv) args.push_back(utf8(arg));
    std::optional<double> seconds;
    // An explicit None gives run_command an empty timeout, not the default. The default of 600
    // applies only when the argument is left out.
    if (!timeout.is_none()) seconds = pybind::cast<double>(timeout);
    std::optional<std::string> stdin_text;
    if (!input.is_none()) stdin_text = utf8(input);
    CommandResult result = run_command(args, seconds, stdin_text);
    // A non-zero exit code comes back in the tuple and does not raise; out and err are returned as
    // text.
    return pybind::make_tuple(result.code, text(result.out), text(result.err));
  }, "argv"_a, "timeout"_a = 600, "input"_a = pybind::none());
  m.def("_env", [](pybind::handle path) { return to_python(read_settings(utf8(path))); }, "path"_a);
  m.def("mail_target_status", [](double timeout) {
    Readiness status = mail_target_status(timeout);
    return pybind::make_tuple(status.ok, text(status.reason));
  }, "(installed, reason) for BillionMail on this server.", "timeout"_a = 30);
  m.def("dns_target_status", [] {
    Readiness status = dns_target_status();
    return pybind::make_tuple(status.ok, text(status.reason));
  });
}

}  // namespace hx::maildns::bind
