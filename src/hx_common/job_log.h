// The job's human-readable log, job.log: one appended line per message.
#pragma once

#include <string>

namespace hx::common {

// The line for `text` at `level`: "[%H:%M:%S] " + six-character level prefix + text + "\n".
std::string log_line(const std::string& text, const std::string& level);

// Appends one message to the job's log with a single write.
void log(const std::string& jid, const std::string& text, const std::string& level = "info");

// The last `lines` lines of the log (Python slice semantics for other counts), "" without a log.
std::string tail_log(const std::string& jid, long lines = 400);

}  // namespace hx::common
