// The subsystem's command runner, over the process runner that the bindings install.
#include "hx_maildns/command_runner.h"

namespace hx::maildns {

CommandResult run_command(const std::vector<std::string>& argv, std::optional<double> timeout,
                          std::optional<std::string> input) {
  RunOptions options;
  options.timeout = timeout;
  options.input = std::move(input);
  return hx::run(Command(argv), options);
}

}  // namespace hx::maildns
