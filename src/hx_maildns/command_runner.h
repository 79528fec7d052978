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

// Runs `argv` in the container `container` with `docker exec` (with "-i" when `input` is given).
// Killing the docker client leaves the command running in the container, so the command gets
// the time-out inside the container too, under `timeout`; its ending there raises
// hx::TimeoutError as the client's would.
CommandResult run_in_container(const std::string& container, const std::vector<std::string>& argv,
                               double timeout, std::optional<std::string> input = std::nullopt);

}  // namespace hx::maildns
