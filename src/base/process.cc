// The process runner's installation point.
#include "base/process.h"

#include <stdexcept>

#include "base/shell_quote.h"
#include "base/text.h"

namespace hx {
namespace {

// A function-local static is built on first use, so runner() and set_runner() share one slot
// whatever the order of static initialization.
std::shared_ptr<Runner>& installed() {
  static std::shared_ptr<Runner> runner;
  return runner;
}

}  // namespace

std::string Command::text() const {
  if (auto* line = std::get_if<std::string>(&value)) return *line;
  std::vector<std::string> quoted;
  // Each argument is quoted on its own and the parts are joined with single blanks.
  for (const auto& arg : std::get<std::vector<std::string>>(value)) quoted.push_back(shell_quote(arg));
  return join(quoted, " ");
}

Runner& runner() {
  // Any run() before set_runner() ends here with a logic_error.
  if (!installed()) throw std::logic_error("no process runner installed");
  return *installed();
}

void set_runner(std::shared_ptr<Runner> runner) { installed() = std::move(runner); }

void OutputTail::append(const char* data, size_t size) {
  bytes_.append(data, size);
  // Trimmed in steps of a whole cap, so that each byte is moved at most once.
  if (bytes_.size() >= 2 * kOutputCap) {
    // Between trims the buffer stays below twice the cap; take() does the last cut, down to the
    // cap.
    bytes_.erase(0, bytes_.size() - kOutputCap);
    cut_ = true;
  }
}

std::string OutputTail::take() {
  // Cuts the kept tail to exactly kOutputCap bytes.
  if (bytes_.size() > kOutputCap) {
    bytes_.erase(0, bytes_.size() - kOutputCap);
    cut_ = true;
  }
  if (cut_) {
    size_t start = 0;
    while (start < 3 && start < bytes_.size() && (static_cast<unsigned char>(bytes_[start]) & 0xC0) == 0x80) ++start;
    bytes_.erase(0, start);
  }
  return std::move(bytes_);
}

std::string cut_answer(const std::string& program) {
  // With kOutputCap at 16 << 20 bytes, the shift gives 16.
  return "the output of " + program + " passed " + std::to_string(kOutputCap >> 20) +
         " MiB and was cut short, so it cannot be read";
}

CommandResult run(const Command& command, const RunOptions& options) {
  return runner().run(command, options);
}

}  // namespace hx
