// The command runner of this subsystem: every local command it runs (docker, openssl, chown)
// goes through it, with a time-out, and yields (exit code, standard output, standard error).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace hx::maildns {

inline constexpr double kDefaultTimeout = 600;

// Runs `argv` without a shell. `input` goes to its standard input, which is otherwise left as
// it is. Raises hx::TimeoutError once the child has been killed, hx::OSError when it cannot
// start; a non-zero exit code is returned.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::optional<double> timeout = kDefaultTimeout,
                          std::optional<std::string> input = std::nullopt);

}  // namespace hx::maildns
