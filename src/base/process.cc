// The process runner's installation point.
#include "base/process.h"

#include <stdexcept>

#include "base/shell_quote.h"
#include "base/text.h"

namespace hx {
namespace {

std::shared_ptr<Runner>& installed() {
  static std::shared_ptr<Runner> runner;
  return runner;
}

}  // namespace

std::string Command::text() const {
  if (auto* line = std::get_if<std::string>(&value)) return *line;
  std::vector<std::string> quoted;
  for (const auto& arg : std::get<std::vector<std::string>>(value)) quoted.push_back(shell_quote(arg));
  return join(quoted, " ");
}

Runner& runner() {
  if (!installed()) throw std::logic_error("no process runner installed");
  return *installed();
}

void set_runner(std::shared_ptr<Runner> runner) { installed() = std::move(runner); }

CommandResult run(const Command& command, const RunOptions& options) {
  return runner().run(command, options);
}

}  // namespace hx
