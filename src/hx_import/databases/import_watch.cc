// The import's watch. The server's own processlist tells what the connection runs; the worker's
// clock measures how long, so that no value of the session (its timestamp, its time limits) can
// move the bound. The watch is root's client behind a shell that sends the KILL once its input
// ends: the stop that the worker's end sends a job's commands (SIGTERM) is ignored, so that the
// KILL also goes out when the worker is gone.
#include "hx_import/databases/import_watch.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/error.h"
#include "base/idle_limit.h"
#include "base/text.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/importer.h"

namespace hx::import {
namespace {

// How long the watch may take to send its KILL once its input has ended.
constexpr double kEndWait = 30;
constexpr unsigned long long kGiB = 1ULL << 30;

// HX_DISK_FLOOR: a whole number of bytes; otherwise 5% of the file system, at least 1 GiB.
unsigned long long disk_floor(const struct statvfs& fs) {
  const char* value = std::getenv("HX_DISK_FLOOR");
  if (value && *value && std::string(value).find_first_not_of("0123456789") == std::string::npos &&
      std::string(value).size() <= 19)
    return std::strtoull(value, nullptr, 10);
  unsigned long long size = static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize;
  return std::max(size / 20, kGiB);
}

std::string mebibytes(unsigned long long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

ImportWatch::ImportWatch(Importer& importer, unsigned long long connection, std::string data_dir)
    : data_dir_(std::move(data_dir)), limit_(statement_limit()) {
  std::string id = std::to_string(connection);
  // One row whatever the connection's state. A stored program runs statements of its own under
  // the client's one, so neither the server's statement numbers nor its times tell where the
  // client's statement ends: it has ended when the session is idle, or when the client reads on.
  query_ = "SELECT COUNT(*), MAX(COMMAND) FROM information_schema.PROCESSLIST WHERE ID=" + id + ";\n";
  StartOptions options;
  options.env = mysql_env(importer);
  options.stdin_pipe = true;
  options.stdout_pipe = true;
  options.stderr_pipe = false;
  // The first client reads the questions until its input ends; then the second sends the KILL.
  const char* script = "trap '' TERM; exec 2>/dev/null; id=$1; shift; \"$@\"; exec \"$@\" -e \"KILL CONNECTION $id\"";
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", id, MYSQL, "-uroot", "--default-character-set=utf8mb4",
                                   "-N", "--unbuffered", "--binary-mode"};
  process_ = runner().start(argv, options);
  in_fd_ = process_->stdin_fd();
  out_fd_ = process_->stdout_fd();
}

ImportWatch::~ImportWatch() {
  try {
    end();
  } catch (...) {
  }
}

void ImportWatch::end() {
  if (!process_) return;
  process_->close_stdin();
  if (!process_->wait_for(kEndWait)) {
    process_->kill();
    process_->wait();
  }
  process_.reset();
  in_fd_ = out_fd_ = -1;
}

void ImportWatch::read_some(Clock::time_point now) {
  char buffer[4096];
  ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    out_fd_ = -1;
    throw Error("root's watch over the import's session ended early, and the import was stopped");
  }
  partial_.append(buffer, static_cast<size_t>(n));
  for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    answered(partial_.substr(0, end), now);
    partial_.erase(0, end + 1);
  }
  // One answer is a short line; anything longer is no answer of the query.
  if (partial_.size() > 4096) partial_.clear();
}

// One answer: whether the connection is there, and its command. A connection that is gone or
// idle runs nothing.
void ImportWatch::answered(const std::string& line, Clock::time_point now) {
  asking_ = false;
  bool busy = starts_with(line, "1\t") && line != "1\tSleep";
  if (busy && !busy_) since_ = now;
  busy_ = busy;
}

ImportWatch::Clock::time_point ImportWatch::tick(Clock::time_point now, unsigned long long consumed) {
  if (consumed != consumed_) {
    // The client read on: the statement it ran has ended.
    consumed_ = consumed;
    since_ = now;
  }
  if (busy_ && now - since_ >= std::chrono::seconds(limit_))
    throw Error("a statement of the dump ran past its limit of " + std::to_string(limit_) + " seconds and was stopped");
  if (now >= next_ask_) {
    check_disk();
    next_ask_ = now + std::chrono::seconds(1);
    if (!asking_ && in_fd_ >= 0) {
      ssize_t n = ::write(in_fd_, query_.data(), query_.size());
      asking_ = n == static_cast<ssize_t>(query_.size());
    }
  }
  Clock::time_point wake = next_ask_;
  if (busy_) wake = std::min(wake, since_ + std::chrono::seconds(limit_));
  return wake;
}

void ImportWatch::check_disk() const {
  struct statvfs fs;
  if (data_dir_.empty() || ::statvfs(data_dir_.c_str(), &fs) != 0) return;
  unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  unsigned long long floor = disk_floor(fs);
  if (free < floor)
    throw Error("the disk of this MySQL server's data directory " + data_dir_ + " has " + mebibytes(free) +
                " free, below its floor of " + mebibytes(floor) + "; the import was stopped");
}

}  // namespace hx::import
