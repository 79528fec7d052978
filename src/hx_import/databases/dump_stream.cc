// The dump pump: one poll loop over the dump, the client's input and both error outputs, so that
// neither a slow client nor a talkative dump or ssh ever blocks the other side.
#include "hx_import/databases/dump_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/idle_limit.h"
#include "base/text.h"
#include "hx_import/importer.h"

namespace hx::import {
namespace {

constexpr size_t CHUNK = 1 << 18;
constexpr size_t PENDING_LIMIT = 1 << 20;
constexpr size_t TAIL = 1 << 16;

// The last TAIL bytes of what a program wrote to its error output.
struct Tail {
  int fd;
  std::string text;
  bool open() const { return fd >= 0; }
  void read_some() {
    char buffer[8192];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      fd = -1;
      return;
    }
    text.append(buffer, n);
    if (text.size() > 2 * TAIL) text.erase(0, text.size() - TAIL);
  }
};

void nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string tail_of(const std::string& text) { return text.size() > TAIL ? text.substr(text.size() - TAIL) : text; }

// Appends to the line still without its line feed. Its buffer grows by doubling up to half the
// line limit and then once to the limit, so that copying it never holds much more than the
// limit at once.
void hold_line_part(std::string& partial, const char* data, size_t n) {
  size_t needed = partial.size() + n;
  if (needed > partial.capacity()) {
    size_t grown = std::max(needed, 2 * partial.capacity());
    if (grown > DUMP_LINE_LIMIT / 2) grown = std::max(needed, DUMP_LINE_LIMIT + CHUNK);
    partial.reserve(grown);
  }
  partial.append(data, n);
}

using Clock = std::chrono::steady_clock;

// A statement that the server's own limit did not end (one the dump lifted it for through a
// routine, or one that the server's limit does not cover) is ended here, a little after that
// limit, so that the server's own error is the one reported where it has one.
constexpr int kStatementGrace = 30;

// The limits of one stream, all on the monotonic clock.
struct Limits {
  int idle = 0;                 // seconds the source may stay silent while it is read
  int dump = 0;                 // seconds the whole stream may take
  int statement = 0;            // seconds the client may take over its input without reading on
  Clock::time_point deadline;   // the whole stream's end
};

// A source that keeps its connection alive but sends nothing would hold the import for good.
// Only the time spent waiting for the source counts: while the client is behind, the source
// is not read, and a long statement in the client is no stall of the stream.
[[noreturn]] void stalled(int seconds) {
  throw Error("the dump stream sent nothing for " + std::to_string(seconds) + " seconds and was stopped");
}

[[noreturn]] void overran(const Limits& limits) {
  throw Error("the dump stream ran past its limit of " + std::to_string(limits.dump) + " seconds and was stopped");
}

[[noreturn]] void statement_overran(const Limits& limits) {
  throw Error("a statement of the dump ran past its limit of " + std::to_string(limits.statement) +
              " seconds and was stopped");
}

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
}

// Whether the client reads on: its input pipe is empty, or it took bytes from it since the last
// look. A client busy with one statement reads nothing until the statement ends.
class ClientProgress {
 public:
  ClientProgress(int fd, int seconds) : fd_(fd), seconds_(seconds), since_(Clock::now()) {}
  void wrote(size_t bytes) { written_ += bytes; }
  // The time by which the client must have read on; raises when it has passed.
  Clock::time_point check(Clock::time_point now, const Limits& limits) {
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) != 0) unread = 0;
    unsigned long long taken = written_ - static_cast<unsigned long long>(unread);
    if (unread == 0 || taken != taken_) {
      taken_ = taken;
      since_ = now;
    }
    Clock::time_point due = since_ + std::chrono::seconds(seconds_);
    if (now >= due) statement_overran(limits);
    return due;
  }

 private:
  int fd_;
  int seconds_;
  unsigned long long written_ = 0, taken_ = 0;
  Clock::time_point since_;
};

// Phase one: the dump into the client until its end, a broken pipe, a refusal or a limit.
void pump(int source, int client_in, Tail& client_err, Tail& dump_err, DumpFilter& filter, std::string pending,
          const Limits& limits, bool& complete, std::exception_ptr& refused) {
  size_t sent = 0;
  std::string partial;
  std::vector<char> buffer(CHUNK);
  bool source_open = true;
  // Since when the source has been read without yielding a byte; none while it is not read.
  std::optional<Clock::time_point> waiting_since;
  ClientProgress progress(client_in, limits.statement + kStatementGrace);
  nonblocking(client_in);
  try {
    while (true) {
      if (!source_open && sent == pending.size()) {
        complete = true;
        return;
      }
      pollfd fds[4];
      int count = 0, at_source = -1, at_client = 0, at_client_err = -1, at_dump_err = -1;
      if (source_open && pending.size() - sent < PENDING_LIMIT) fds[at_source = count++] = {source, POLLIN, 0};
      Clock::time_point now = Clock::now();
      if (now >= limits.deadline) overran(limits);
      Clock::time_point wake = std::min(limits.deadline, progress.check(now, limits));
      if (at_source < 0) {
        waiting_since.reset();
      } else {
        if (!waiting_since) waiting_since = now;
        Clock::time_point idle_end = *waiting_since + std::chrono::seconds(limits.idle);
        if (now >= idle_end) stalled(limits.idle);
        wake = std::min(wake, idle_end);
      }
      // Watched also with nothing to write: a client that exits shows as an error on its input.
      fds[at_client = count++] = {client_in, static_cast<short>(sent < pending.size() ? POLLOUT : 0), 0};
      if (client_err.open()) fds[at_client_err = count++] = {client_err.fd, POLLIN, 0};
      if (dump_err.open()) fds[at_dump_err = count++] = {dump_err.fd, POLLIN, 0};
      // Woken at least once a second, to see whether the client still reads.
      if (poll(fds, count, std::min(milliseconds_until(wake, now) + 1, 1000)) < 0) {
        if (errno == EINTR) continue;
        raise_errno("poll");
      }
      if (sent == pending.size() && (fds[at_client].revents & (POLLERR | POLLHUP))) return;
      if (sent < pending.size() && fds[at_client].revents) {
        ssize_t n = ::write(client_in, pending.data() + sent, std::min(pending.size() - sent, PENDING_LIMIT));
        if (n < 0) {
          if (errno == EPIPE) return;  // the client stopped reading: its exit code tells why
          if (errno != EAGAIN && errno != EINTR) raise_errno("the mysql client's input");
        } else {
          sent += n;
          progress.wrote(static_cast<size_t>(n));
          if (sent == pending.size()) {
            pending.clear();
            sent = 0;
          } else if (sent > PENDING_LIMIT) {
            pending.erase(0, sent);
            sent = 0;
          }
        }
      }
      if (at_source >= 0 && fds[at_source].revents) {
        ssize_t n = ::read(source, buffer.data(), buffer.size());
        if (n >= 0) waiting_since.reset();
        if (n < 0) {
          if (errno != EINTR && errno != EAGAIN) raise_errno("the dump");
        } else if (n == 0) {
          if (!partial.empty()) filter.feed(partial, pending);
          partial.clear();
          filter.finish(pending);
          source_open = false;
        } else {
          size_t scanned = partial.size();
          hold_line_part(partial, buffer.data(), n);
          size_t start = 0;
          for (size_t end; (end = partial.find('\n', scanned)) != std::string::npos; scanned = start) {
            filter.feed(std::string_view(partial).substr(start, end + 1 - start), pending);
            start = end + 1;
          }
          partial.erase(0, start);
          filter.check_unfinished_line(partial.size());
        }
      }
      if (at_client_err >= 0 && fds[at_client_err].revents) client_err.read_some();
      if (at_dump_err >= 0 && fds[at_dump_err].revents) dump_err.read_some();
    }
  } catch (const Error&) {
    refused = std::current_exception();
  }
}

// Phase two: both error outputs to their ends; the dump's only until `dump_deadline`, the
// client's (which ends with the client) only until `client_deadline`, past which the client's
// last statements count as overrunning `overrun` raises.
void drain(Tail& client_err, Tail& dump_err, Clock::time_point dump_deadline, Clock::time_point client_deadline,
           const std::function<void()>& overrun) {
  while (client_err.open() || dump_err.open()) {
    pollfd fds[2];
    int count = 0, at_client = -1, at_dump = -1;
    if (client_err.open()) fds[at_client = count++] = {client_err.fd, POLLIN, 0};
    if (dump_err.open()) fds[at_dump = count++] = {dump_err.fd, POLLIN, 0};
    Clock::time_point now = Clock::now();
    if (dump_err.open() && now >= dump_deadline) {
      dump_err.fd = -1;
      continue;
    }
    if (client_err.open() && now >= client_deadline) overrun();
    Clock::time_point wake = client_err.open() ? client_deadline : dump_deadline;
    if (dump_err.open()) wake = std::min(wake, dump_deadline);
    if (poll(fds, count, milliseconds_until(wake, now) + 1) < 0) {
      if (errno == EINTR) continue;
      raise_errno("poll");
    }
    if (at_client >= 0 && fds[at_client].revents) client_err.read_some();
    if (at_dump >= 0 && fds[at_dump].revents) dump_err.read_some();
  }
}

}  // namespace

StreamOutcome stream_dump(Importer& importer, int source_fd, Process& client, Process* dump, DumpFilter& filter,
                          const std::string& opening, double dump_wait) {
  StreamOutcome outcome;
  Tail client_err{client.stderr_fd(), ""};
  Tail dump_err{dump ? dump->stderr_fd() : -1, ""};
  int client_in = client.stdin_fd();
  Limits limits;
  limits.idle = idle_limit();
  limits.dump = dump_limit();
  limits.statement = statement_limit();
  limits.deadline = Clock::now() + std::chrono::seconds(limits.dump);
  std::exception_ptr refused;
  std::exception_ptr failed;
  try {
    importer.unlocked(
        [&] { pump(source_fd, client_in, client_err, dump_err, filter, opening, limits, outcome.complete, refused); });
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    client.close_stdin();
  } catch (...) {
  }
  // A dump cut off is of no use, and what it still had to say matters no more; a program it
  // started may keep the pipe.
  auto stop_dump = [&] {
    if (!dump) return;
    dump->kill();
    dump_err.fd = -1;
  };
  if (!outcome.complete) {
    // A client that got part of a refused dump must not go on.
    if (refused || failed) client.kill();
    stop_dump();
  }
  Clock::time_point now = Clock::now();
  auto dump_deadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dump_wait));
  // The client's last statements, which it has read by now, have each the statement limit.
  Clock::time_point client_deadline =
      std::min(limits.deadline, now + std::chrono::seconds(limits.statement + kStatementGrace));
  if (refused || failed) client_deadline = Clock::time_point::max();
  try {
    importer.unlocked([&] {
      drain(client_err, dump_err, dump_deadline, client_deadline, [&] {
        if (Clock::now() >= limits.deadline) overran(limits);
        statement_overran(limits);
      });
    });
  } catch (const Error&) {
    if (!refused && !failed) {
      refused = std::current_exception();
      outcome.complete = false;
      client.kill();
      stop_dump();
    }
  } catch (...) {
    if (!failed) failed = std::current_exception();
  }
  outcome.client_code = client.wait();
  if (dump) {
    double left = std::chrono::duration<double>(dump_deadline - Clock::now()).count();
    std::optional<int> code = outcome.complete ? dump->wait_for(std::max(left, 0.0)) : std::optional<int>(dump->wait());
    if (code) {
      outcome.dump_judged = true;
      outcome.dump_code = *code;
    } else {
      dump->kill();
      dump->wait();
      outcome.dump_stopped = true;
    }
  }
  if (refused) std::rethrow_exception(refused);
  if (failed) std::rethrow_exception(failed);
  outcome.client_err = decode_replace(tail_of(client_err.text));
  outcome.dump_err = decode_replace(tail_of(dump_err.text));
  return outcome;
}

}  // namespace hx::import
