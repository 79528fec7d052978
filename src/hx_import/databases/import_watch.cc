// The import's watch. It reads of the connection only whether it is there, its command and the
// number of its top-level statement, never the statement's text: the server's processlist on
// MariaDB, SHOW PROCESSLIST on MySQL (whose information_schema.PROCESSLIST fails while any
// session's statement holds a 4-byte character), read as bytes, and performance_schema's
// events_statements_current at nesting level 0, which no session can change. A stored program's
// own statements are nested under the client's one there. Where performance_schema is off, or
// does not instrument the connection, the watch knows no statement numbers (MariaDB's TIME_MS
// and QUERY_ID do not serve: a stored program's SET TIMESTAMP starts TIME_MS again, and each of
// its statements takes a QUERY_ID), and a statement has ended for it only when the session is
// idle or the client reads on; the client runs a whole block of its input per read, so a run
// of statements from one block is then timed as one. Times are the worker's own clock, so that
// no value of the session moves the bound, and a limit is passed only on an answer that shows
// the same statement still running. The asker, root's client, is replaced when it ends or stops
// answering; the KILL comes from a second client behind a shell that sends it once its input
// ends: the stop that the worker's end sends a job's commands (SIGTERM) is ignored, so that the
// KILL also goes out when the worker is gone.
#include "hx_import/databases/import_watch.h"

#include <poll.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/disk_floor.h"
#include "base/error.h"
#include "base/idle_limit.h"
#include "base/text.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/importer.h"

namespace hx::import {
namespace {

// How long the killer may take to send its KILL once its input has ended.
constexpr double kEndWait = 30;
// How long end() waits for the server to say whether the connection is still there.
constexpr auto kLastAnswerWait = std::chrono::seconds(5);
constexpr auto kAskEvery = std::chrono::seconds(1);
// An asker that has not answered a question for this long is replaced, at most once a second.
constexpr auto kAnswerWait = std::chrono::seconds(10);
// Without any answer for this long, or the statement limit if longer, while the client has not
// read on, the watch cannot keep the limit.
constexpr int kBlindSeconds = 120;
// No answer's line is this long: a processlist row holds at most 100 characters of a statement.
constexpr size_t kLineLimit = 64 << 10;

std::string mebibytes(unsigned long long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) out.push_back(line.substr(at, tab - at));
  out.push_back(line.substr(at));
  return out;
}

bool digits(const std::string& text) {
  return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

ImportWatch::ImportWatch(Importer& importer, unsigned long long connection, const ServerVersion& server,
                         std::vector<std::string> disks)
    : env_(mysql_env(importer)), id_(std::to_string(connection)), disks_(std::move(disks)), limit_(statement_limit()) {
  std::string session =
      server.mariadb ? "SELECT 'session', COMMAND FROM information_schema.PROCESSLIST WHERE ID=" + id_ + ";\n"
                     : std::string("SHOW PROCESSLIST;\n");
  question_ = session +
              "SELECT 'statement', s.EVENT_ID FROM performance_schema.events_statements_current s JOIN "
              "performance_schema.threads t ON t.THREAD_ID = s.THREAD_ID WHERE t.PROCESSLIST_ID=" + id_ +
              " AND s.NESTING_EVENT_LEVEL=0;\nSELECT 'end';\n";
  StartOptions options;
  options.env = env_;
  options.stdin_pipe = true;
  options.stdout_pipe = false;
  options.stdout_discarded = true;
  options.stderr_pipe = false;
  const char* script =
      "trap '' TERM; exec 2>/dev/null; id=$1; shift; read -r word; [ \"$word\" = gone ] || "
      "exec \"$@\" -e \"KILL CONNECTION $id\"";
  killer_ = runner().start(std::vector<std::string>{"/bin/sh", "-c", script, "sh", id_, MYSQL, "-uroot",
                                                    "--default-character-set=utf8mb4", "-N"},
                           options);
  Clock::time_point now = Clock::now();
  last_answer_ = since_ = now;
  start_asker();
}

ImportWatch::~ImportWatch() {
  try {
    end();
  } catch (...) {
  }
}

// Root's client of the questions, its error output in its answers: with --force it answers on
// after an error of its own.
void ImportWatch::start_asker() {
  StartOptions options;
  options.env = env_;
  options.stdin_pipe = true;
  options.stdout_pipe = true;
  options.stderr_pipe = false;
  asker_ = runner().start(std::vector<std::string>{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", MYSQL, "-uroot",
                                                   "--default-character-set=utf8mb4", "-N", "--unbuffered",
                                                   "--binary-mode", "--force"},
                          options);
  in_fd_ = asker_->stdin_fd();
  out_fd_ = asker_->stdout_fd();
  partial_.clear();
  skipping_ = asking_ = false;
  answer_ = Answer();
  next_start_ = Clock::now() + std::chrono::seconds(1);
}

void ImportWatch::stop_asker() {
  if (!asker_) return;
  try {
    // Its input's end lets it log out; one that does not is killed.
    asker_->end_within(1);
  } catch (...) {
  }
  asker_.reset();
  in_fd_ = out_fd_ = -1;
  asking_ = false;
}

void ImportWatch::end() {
  if (!killer_) return;
  // The connection's KILL only where the server still has it: one more answer tells.
  bool gone = false;
  if (asker_ && in_fd_ >= 0) {
    unsigned long long before = answers_;
    if (!asking_) {
      ssize_t n = ::write(in_fd_, question_.data(), question_.size());
      asking_ = n == static_cast<ssize_t>(question_.size());
      asked_at_ = Clock::now();
    }
    Clock::time_point deadline = Clock::now() + kLastAnswerWait;
    while (asking_ && out_fd_ >= 0 && answers_ == before) {
      Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      pollfd fd = {out_fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
      if (poll(&fd, 1, left) < 0 && errno != EINTR) break;
      if (!fd.revents) continue;
      try {
        read_some(Clock::now());
      } catch (const Error&) {
        // A limit passed now changes nothing: the connection is ended either way.
      }
    }
    gone = answers_ != before && !last_present_;
  }
  stop_asker();
  try {
    // Told nothing, the killer sends its KILL.
    if (gone && ::write(killer_->stdin_fd(), "gone\n", 5) != 5) gone = false;
    killer_->end_within(kEndWait);
  } catch (...) {
    killer_.reset();
    throw;
  }
  killer_.reset();
}

void ImportWatch::read_some(Clock::time_point now) {
  char buffer[8192];
  ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // The asker ended: tick() starts another.
    trouble_ = trouble_.empty() ? "its client ended" : trouble_;
    stop_asker();
    return;
  }
  partial_.append(buffer, static_cast<size_t>(n));
  // Each line leaves the buffer before it is read, so that a limit raised on it leaves the rest.
  for (size_t stop; (stop = partial_.find('\n')) != std::string::npos;) {
    std::string text = partial_.substr(0, stop);
    partial_.erase(0, stop + 1);
    if (skipping_)
      skipping_ = false;
    else
      line(text, now);
  }
  // A line this long is no answer's: the rest of it is skipped.
  if (partial_.size() > kLineLimit) {
    partial_.clear();
    skipping_ = true;
    answer_.failed = true;
  }
}

// One line of an answer: the connection's row, its top-level statement's number, the answer's
// end, or what the client said instead.
void ImportWatch::line(const std::string& text, Clock::time_point now) {
  if (text == "end") {
    Answer answer = answer_;
    answer_ = Answer();
    asking_ = false;
    if (!answer.failed) answered(answer, now);
    return;
  }
  if (starts_with(text, "session\t")) {
    answer_.present = true;
    answer_.busy = text != "session\tSleep";
  } else if (starts_with(text, "statement\t")) {
    std::string number = text.substr(10);
    if (digits(number)) answer_.statement = number;
  } else if (!text.empty() && isdigit(static_cast<unsigned char>(text[0]))) {
    // A row of SHOW PROCESSLIST: Id, User, Host, db, Command, Time, State, Info (the statement,
    // read no further). The values before Info are the server's own or our account's.
    std::vector<std::string> row = fields(text);
    if (row.size() >= 5 && row[0] == id_) {
      answer_.present = true;
      answer_.busy = row[4] != "Sleep";
    }
  } else {
    answer_.failed = true;
    trouble_ = decode_replace(text.substr(0, 300));
  }
}

// A whole answer, asked at asked_at_: a statement seen first is timed from this answer's
// arrival, and is past the limit only when an answer asked later than that by the limit still
// shows it.
void ImportWatch::answered(const Answer& answer, Clock::time_point now) {
  last_answer_ = now;
  trouble_.clear();
  ++answers_;
  last_present_ = answer.present;
  if (!answer.present || !answer.busy) {
    busy_ = false;
    statement_.reset();
    return;
  }
  if (!busy_ || (answer.statement && statement_ && *answer.statement != *statement_)) since_ = now;
  busy_ = true;
  if (answer.statement) statement_ = answer.statement;
  if (asked_at_ - since_ >= std::chrono::seconds(limit_))
    throw Error("a statement of the dump ran past its limit of " + std::to_string(limit_) + " seconds and was stopped");
}

ImportWatch::Clock::time_point ImportWatch::tick(Clock::time_point now, unsigned long long consumed) {
  if (consumed != consumed_) {
    // The client read on: the statement it ran has ended.
    consumed_ = consumed;
    since_ = std::max(since_, now);
    busy_ = false;
  }
  if (now >= next_disk_check_) {
    check_disks();
    next_disk_check_ = now + kAskEvery;
  }
  if (asker_ && asking_ && now - asked_at_ >= kAnswerWait) {
    trouble_ = "its client did not answer for " + std::to_string(kAnswerWait.count()) + " seconds";
    stop_asker();
  }
  if (!asker_ && now >= next_start_) {
    try {
      start_asker();
    } catch (const std::exception& e) {
      trouble_ = e.what();
      next_start_ = now + std::chrono::seconds(1);
    }
  }
  const auto blind = std::chrono::seconds(std::max(kBlindSeconds, limit_));
  if (now - last_answer_ >= blind && now - since_ >= blind)
    throw Error("root's watch over the import's session had no answer from this MySQL server for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last_answer_).count()) +
                " seconds (" + (trouble_.empty() ? std::string("no reason given") : trouble_) +
                "), so it could not keep the statement limit, and the import was stopped");
  if (asker_ && !asking_ && now >= next_ask_ && in_fd_ >= 0) {
    ssize_t n = ::write(in_fd_, question_.data(), question_.size());
    if (n == static_cast<ssize_t>(question_.size())) {
      asking_ = true;
      asked_at_ = now;
      next_ask_ = now + kAskEvery;
    } else {
      trouble_ = "its client took no question";
      stop_asker();
    }
  }
  constexpr auto soon = std::chrono::milliseconds(50);
  Clock::time_point wake = !asker_ ? std::max(next_start_, now + soon)
                           : asking_ ? asked_at_ + kAnswerWait
                                     : std::max(next_ask_, now + soon);
  return std::min(wake, next_disk_check_);
}

void ImportWatch::check_disks() const {
  for (size_t k = 0; k < disks_.size(); ++k) {
    const std::string& dir = disks_[k];
    struct statvfs fs;
    if (dir.empty() || ::statvfs(dir.c_str(), &fs) != 0) continue;
    unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    unsigned long long floor = disk_floor(fs);
    if (free < floor)
      throw Error("the disk of this MySQL server's " + std::string(k == 0 ? "data" : "temporary") + " directory " + dir +
                  " has " + mebibytes(free) + " free, below its floor of " + mebibytes(floor) +
                  "; the import was stopped");
  }
}

}  // namespace hx::import
