// The subsystem's command runner, over the process runner that the bindings install.
#include "hx_maildns/command_runner.h"

#include <chrono>
#include <cmath>

#include "base/error.h"

namespace hx::maildns {

CommandResult run_command(const std::vector<std::string>& argv, std::optional<double> timeout,
                          std::optional<std::string> input) {
  RunOptions options;
  options.timeout = timeout;
  options.input = std::move(input);
  return hx::run(Command(argv), options);
}

CommandResult run_in_container(const std::string& container, const std::vector<std::string>& argv,
                               double timeout, std::optional<std::string> input) {
  std::vector<std::string> command = {"docker", "exec"};
  if (input) command.push_back("-i");
  // KILL: every `timeout` (coreutils' and busybox's) sends it, and nothing in the container can
  // ignore it. The container's `timeout` then exits with 137.
  command.insert(command.end(), {container, "timeout", "-s", "KILL",
                                 std::to_string(static_cast<long long>(std::ceil(timeout)))});
  command.insert(command.end(), argv.begin(), argv.end());
  auto started = std::chrono::steady_clock::now();
  CommandResult result = run_command(command, timeout, std::move(input));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (result.code == 137 && took.count() >= std::floor(timeout))
    throw TimeoutError(Command(command).text(), command, false, timeout);
  return result;
}

}  // namespace hx::maildns
