// The local command runner.
#include "hx_common/runner.h"

#include "base/text.h"

namespace hx::common {

CommandResult sh(const Command& command, const RunOptions& options) { return run(command, options); }

// Runs `du -sm` on the path with a 900-second limit and reads the first word of its output:
// "1234\t/home/u" gives 1234, and no output gives 0.
int64_t du_mb(const std::string& path) {
  RunOptions options;
  options.timeout = 900;
  CommandResult result = sh(std::vector<std::string>{"du", "-sm", path}, options);
  std::vector<std::string> words = split_words(result.out);
  if (words.empty()) return 0;
  try {
    size_t used = 0;
    long long size = std::stoll(words[0], &used, 10);
    // The whole word must be a number: for "12M", std::stoll stops after "12", so the result is 0,
    // not 12.
    return used == words[0].size() ? size : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace hx::common
