// Runs a command whose input and output are bytes, through the process runner's raw mode.
#include "hx_import/raw_command.h"

#include "base/process.h"

namespace hx::import {

RawResult run_raw(const std::vector<std::string>& argv, const std::optional<std::string>& input, const Env& env,
                  double timeout) {
  RunOptions options;
  options.env = env;
  options.timeout = timeout;
  options.input = input;
  options.raw = true;
  CommandResult result = run(Command(argv), options);
  return {result.code, std::move(result.out), std::move(result.err)};
}

}  // namespace hx::import
