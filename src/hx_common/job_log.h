// The job's human-readable log, job.log: one appended line per message.
#pragma once

#include <string>
#include <utility>

namespace hx::common {

// The line for `text` at `level`: "[%H:%M:%S] " + six-character level prefix + text + "\n".
std::string log_line(const std::string& text, const std::string& level);

// Appends one message to the job's log with a single write; its lines are written as they are.
void log(const std::string& jid, const std::string& text, const std::string& level = "info");

// Appends a message that may carry values from outside (a login, a path, a command, an error's
// text): its control characters are escaped, so it stays one line whatever a source put in it.
// The log's own texts of several lines (a trace) go through log().
void log_one_line(const std::string& jid, const std::string& text, const std::string& level = "info");

// The job's log held open for a run of messages, such as a walk that logs each file it changes:
// opened at the first message, closed with the writer. Each message is one line in one write, as
// log_one_line writes it.
class JobLogWriter {
 public:
  explicit JobLogWriter(std::string jid) : jid_(std::move(jid)) {}
  ~JobLogWriter();
  JobLogWriter(const JobLogWriter&) = delete;
  JobLogWriter& operator=(const JobLogWriter&) = delete;
  void one_line(const std::string& text, const std::string& level = "info");

 private:
  std::string jid_;
  std::string path_;  // the log's, once it is open
  int fd_ = -1;
};

// The last `lines` lines of the log (Python slice semantics for other counts), "" without a log.
std::string tail_log(const std::string& jid, long lines = 400);

}  // namespace hx::common
