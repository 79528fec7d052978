// The dump pump: one poll loop over the dump, the client's input and both error outputs, so that
// neither a slow client nor a talkative dump or ssh ever blocks the other side.
#include "hx_import/databases/dump_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/idle_limit.h"
#include "base/text.h"
#include "hx_import/databases/import_watch.h"
#include "hx_import/importer.h"

namespace hx::import {
namespace {

// The most read from the dump at once, and the least room a read is given.
constexpr size_t CHUNK = 1 << 20;
constexpr size_t MIN_READ = 1 << 16;
// The read buffer's first size: a few row lines, so that it moves its bytes seldom.
constexpr size_t BUFFER_SIZE = 4 << 20;
// What the pump hands on before it reads on: about one row line of a dump, and the client's
// pipe is as large, so that the client takes a whole statement while the filter reads the next.
constexpr size_t PENDING_LIMIT = 1 << 20;
constexpr int PIPE_SIZE = 1 << 20;
constexpr size_t TAIL = 1 << 16;

// The last TAIL bytes of what a program wrote to its error output.
// (Of the client's standard output, where the dump's own queries print, nothing is kept.)
struct Tail {
  int fd;
  std::string text;
  bool kept = true;
  bool open() const { return fd >= 0; }
  void read_some() {
    char buffer[8192];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      fd = -1;
      return;
    }
    if (!kept) return;
    text.append(buffer, n);
    if (text.size() > 2 * TAIL) text.erase(0, text.size() - TAIL);
  }
};

void nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string tail_of(const std::string& text) { return text.size() > TAIL ? text.substr(text.size() - TAIL) : text; }

using Clock = std::chrono::steady_clock;

// The limits of one stream, all on the monotonic clock.
struct Limits {
  int idle = 0;                 // seconds the source may stay silent while it is read
  int dump = 0;                 // seconds the whole stream may take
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

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
}

// The bytes of its input that the client has read: those written less those still in the pipe.
unsigned long long consumed(int fd, unsigned long long written) {
  int unread = 0;
  if (::ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
  return written - static_cast<unsigned long long>(unread);
}

// What both phases watch besides their own descriptors: the client's output (drained) and
// root's watch over the client's session.
struct Watched {
  Tail& client_out;
  ImportWatch* watch;  // none once the import has been stopped
  int at_out = -1, at_watch = -1;
  Clock::time_point tick(Clock::time_point now, unsigned long long consumed) {
    return watch ? watch->tick(now, consumed) : Clock::time_point::max();
  }
  void add(pollfd* fds, int& count) {
    at_out = at_watch = -1;
    if (client_out.open()) fds[at_out = count++] = {client_out.fd, POLLIN, 0};
    if (watch && watch->fd() >= 0) fds[at_watch = count++] = {watch->fd(), POLLIN, 0};
  }
  void handle(const pollfd* fds, Clock::time_point now) {
    if (at_out >= 0 && fds[at_out].revents) client_out.read_some();
    if (at_watch >= 0 && fds[at_watch].revents) watch->read_some(now);
  }
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_errno("the mysql client's input");
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// How long the client may take to log in and name its session.
constexpr int kConnectWait = 120;

// The dump's bytes as read, in one buffer: the current line (still without its line feed) and
// the bytes of what the filter handed on and the client has not yet taken. The buffer grows only
// while a line needs it, and moves its bytes to the front when it runs out of room at the end.
class ReadBuffer {
 public:
  ReadBuffer() : data_(new char[BUFFER_SIZE]), capacity_(BUFFER_SIZE) {}
  char* data() { return data_.get(); }
  size_t filled() const { return filled_; }
  unsigned long long at() const { return at_; }  // the stream's place of the first byte held
  // Room for a read at the end, keeping every byte from the stream's place `keep` on.
  size_t room(unsigned long long keep, DumpOutput& out) {
    if (capacity_ - filled_ >= MIN_READ) return std::min(capacity_ - filled_, CHUNK);
    size_t from = static_cast<size_t>(keep - at_);
    size_t held = filled_ - from;
    if (held + CHUNK > capacity_) {
      size_t capacity = std::max(2 * capacity_, held + CHUNK);
      std::unique_ptr<char[]> grown(new char[capacity]);
      std::memcpy(grown.get(), data_.get() + from, held);
      data_ = std::move(grown);
      capacity_ = capacity;
    } else {
      std::memmove(data_.get(), data_.get() + from, held);
    }
    at_ += from;
    filled_ = held;
    out.input(data_.get(), filled_, at_);
    return std::min(capacity_ - filled_, CHUNK);
  }
  void filled_by(size_t count, DumpOutput& out) {
    filled_ += count;
    out.input(data_.get(), filled_, at_);
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_;
  size_t filled_ = 0;
  unsigned long long at_ = 0;
};

// Where the dump's runs are sent from. A dump file that no one but this process's user can
// change is spliced from the file itself, so that its bytes pass no buffer of ours on their way
// out; the pipe then holds the file's own pages, and the bytes the filter read are the bytes the
// client gets only while nothing writes the file. Anything else is written from the read buffer.
struct Sender {
  int source;
  int client_in;
  bool splice_file = false;
  off_t file_start = 0;  // the file's place of the stream's first byte

  Sender(int source_fd, int client_fd) : source(source_fd), client_in(client_fd) {
    struct stat st;
    if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
      return;
    off_t start = ::lseek(source, 0, SEEK_CUR);
    if (start < 0) return;
    file_start = start;
    splice_file = true;
  }

  // Sends what it can of the queue's front; the bytes sent, or -1 with errno.
  ssize_t send_some(DumpOutput& out) {
    const DumpOutput::Piece& piece = out.front();
    size_t count = piece.size - out.front_taken();
    if (piece.run && splice_file) {
      loff_t from = file_start + static_cast<loff_t>(piece.at + out.front_taken());
      ssize_t n = ::splice(source, &from, client_in, nullptr, count, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
      if (n >= 0 || (errno != EINVAL && errno != ENOSYS)) return n;
      splice_file = false;  // a file system that cannot splice: its bytes are in the buffer too
    }
    return ::write(client_in, out.front_data(), count);
  }
};

// Phase one: the dump into the client until its end, a broken pipe, a refusal or a limit.
void pump(int source, int client_in, Tail& client_err, Tail& dump_err, Watched& watched, DumpFilter& filter,
          const Limits& limits, bool& complete, std::exception_ptr& refused) {
  ReadBuffer buffer;
  DumpOutput out;
  out.input(buffer.data(), 0, 0);
  Sender sender(source, client_in);
  unsigned long long written = 0;
  // The stream's places of the current line's first byte and of the first not yet looked at.
  unsigned long long line_start = 0, scanned = 0;
  bool source_open = true;
  // Since when the source has been read without yielding a byte; none while it is not read.
  std::optional<Clock::time_point> waiting_since;
  nonblocking(client_in);
  // A pipe that holds a whole row line, where the system allows it (it keeps the default else).
  ::fcntl(client_in, F_SETPIPE_SZ, PIPE_SIZE);
  auto line_at = [&](unsigned long long from, unsigned long long to) {
    return std::string_view(buffer.data() + static_cast<size_t>(from - buffer.at()), static_cast<size_t>(to - from));
  };
  try {
    while (true) {
      if (!source_open && out.empty()) {
        complete = true;
        return;
      }
      pollfd fds[6];
      int count = 0, at_source = -1, at_client = 0, at_client_err = -1, at_dump_err = -1;
      if (source_open && out.queued() < PENDING_LIMIT) fds[at_source = count++] = {source, POLLIN, 0};
      Clock::time_point now = Clock::now();
      if (now >= limits.deadline) overran(limits);
      Clock::time_point wake = std::min(limits.deadline, watched.tick(now, consumed(client_in, written)));
      if (at_source < 0) {
        waiting_since.reset();
      } else {
        if (!waiting_since) waiting_since = now;
        Clock::time_point idle_end = *waiting_since + std::chrono::seconds(limits.idle);
        if (now >= idle_end) stalled(limits.idle);
        wake = std::min(wake, idle_end);
      }
      // Watched also with nothing to write: a client that exits shows as an error on its input.
      fds[at_client = count++] = {client_in, static_cast<short>(out.empty() ? 0 : POLLOUT), 0};
      if (client_err.open()) fds[at_client_err = count++] = {client_err.fd, POLLIN, 0};
      if (dump_err.open()) fds[at_dump_err = count++] = {dump_err.fd, POLLIN, 0};
      watched.add(fds, count);
      if (poll(fds, count, milliseconds_until(wake, now) + 1) < 0) {
        if (errno == EINTR) continue;
        raise_errno("poll");
      }
      now = Clock::now();
      watched.handle(fds, now);
      if (out.empty() && (fds[at_client].revents & (POLLERR | POLLHUP))) return;
      // As much as the pipe takes, piece by piece.
      while (!out.empty() && fds[at_client].revents) {
        ssize_t n = sender.send_some(out);
        if (n < 0) {
          if (errno == EPIPE) return;  // the client stopped reading: its exit code tells why
          if (errno != EAGAIN && errno != EINTR) raise_errno("the mysql client's input");
          break;
        }
        if (n == 0) break;
        written += static_cast<unsigned long long>(n);
        out.take(static_cast<size_t>(n));
      }
      if (at_source >= 0 && fds[at_source].revents) {
        size_t room = buffer.room(std::min(line_start, out.first_run(line_start)), out);
        ssize_t n = ::read(source, buffer.data() + buffer.filled(), room);
        if (n >= 0) waiting_since.reset();
        if (n < 0) {
          if (errno != EINTR && errno != EAGAIN) raise_errno("the dump");
        } else if (n == 0) {
          unsigned long long end = buffer.at() + buffer.filled();
          if (line_start < end) filter.feed(line_at(line_start, end), out);
          line_start = end;
          filter.finish(out);
          source_open = false;
        } else {
          buffer.filled_by(static_cast<size_t>(n), out);
          unsigned long long end = buffer.at() + buffer.filled();
          while (scanned < end) {
            const char* from = buffer.data() + static_cast<size_t>(scanned - buffer.at());
            const void* feed = std::memchr(from, '\n', static_cast<size_t>(end - scanned));
            if (!feed) {
              scanned = end;
              break;
            }
            scanned += static_cast<const char*>(feed) - from + 1;
            filter.feed(line_at(line_start, scanned), out);
            line_start = scanned;
          }
          // A line past the window goes on in parts, so that no line is held whole.
          if (end - line_start > DUMP_LINE_WINDOW) line_start += filter.feed_part(line_at(line_start, end), out);
          filter.check_unfinished_line(static_cast<size_t>(end - line_start));
        }
      }
      if (at_client_err >= 0 && fds[at_client_err].revents) client_err.read_some();
      if (at_dump_err >= 0 && fds[at_dump_err].revents) dump_err.read_some();
    }
  } catch (const Error&) {
    refused = std::current_exception();
  }
}

// Phase two: the outputs to their ends; the dump's only until `dump_deadline`, the client's
// (which end with the client) only until `client_deadline`, past which `overrun` raises. Root's
// watch goes on over the client's last statements.
void drain(Tail& client_err, Tail& dump_err, Watched& watched, Clock::time_point dump_deadline,
           Clock::time_point client_deadline, const std::function<void()>& overrun) {
  while (client_err.open() || dump_err.open() || watched.client_out.open()) {
    pollfd fds[4];
    int count = 0, at_client = -1, at_dump = -1;
    if (client_err.open()) fds[at_client = count++] = {client_err.fd, POLLIN, 0};
    if (dump_err.open()) fds[at_dump = count++] = {dump_err.fd, POLLIN, 0};
    Clock::time_point now = Clock::now();
    if (dump_err.open() && now >= dump_deadline) {
      dump_err.fd = -1;
      continue;
    }
    bool client_open = client_err.open() || watched.client_out.open();
    if (client_open && now >= client_deadline) overrun();
    Clock::time_point wake = client_open ? client_deadline : dump_deadline;
    if (dump_err.open()) wake = std::min(wake, dump_deadline);
    if (client_open) wake = std::min(wake, watched.tick(now, 0));
    watched.add(fds, count);
    if (poll(fds, count, milliseconds_until(wake, now) + 1) < 0) {
      if (errno == EINTR) continue;
      raise_errno("poll");
    }
    watched.handle(fds, Clock::now());
    if (at_client >= 0 && fds[at_client].revents) client_err.read_some();
    if (at_dump >= 0 && fds[at_dump].revents) dump_err.read_some();
  }
}

// The client's first line of output: the number of the session it opened, which its first
// statement printed. Nothing when the client ended (it could not log in) or printed otherwise.
std::optional<unsigned long long> connection_id(Tail& client_out, Tail& client_err) {
  std::string line;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(kConnectWait);
  while (client_out.open() && line.find('\n') == std::string::npos && line.size() < 64) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    pollfd fds[2] = {{client_out.fd, POLLIN, 0}, {client_err.fd, POLLIN, 0}};
    if (poll(fds, client_err.open() ? 2 : 1, milliseconds_until(deadline, now) + 1) < 0) {
      if (errno == EINTR) continue;
      raise_errno("poll");
    }
    if (fds[0].revents) {
      char c;
      ssize_t n = ::read(client_out.fd, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) client_out.fd = -1;
      else line += c;
    }
    if (client_err.open() && fds[1].revents) client_err.read_some();
  }
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.pop_back();
  if (line.empty() || line.size() > 19 || line.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(line);
}

}  // namespace

StreamOutcome stream_dump(Importer& importer, int source_fd, Process& client, Process* dump, DumpFilter& filter,
                          const std::string& opening, const ServerVersion& server,
                          const std::vector<std::string>& disks, double dump_wait) {
  StreamOutcome outcome;
  Tail client_err{client.stderr_fd(), ""};
  Tail client_out{client.stdout_fd(), "", false};
  Tail dump_err{dump ? dump->stderr_fd() : -1, ""};
  int client_in = client.stdin_fd();
  Limits limits;
  limits.idle = idle_limit();
  limits.dump = dump_limit();
  limits.deadline = Clock::now() + std::chrono::seconds(limits.dump);
  std::exception_ptr refused;
  std::exception_ptr failed;
  // The session names itself before the dump's first byte, and root's watch is over it from then on.
  std::unique_ptr<ImportWatch> watch;
  try {
    write_all(client_in, opening);
    std::optional<unsigned long long> id;
    importer.unlocked([&] { id = connection_id(client_out, client_err); });
    if (id) watch = std::make_unique<ImportWatch>(importer, *id, server, disks);
  } catch (...) {
    failed = std::current_exception();
  }
  if (watch) {
    Watched watched{client_out, watch.get()};
    try {
      importer.unlocked(
          [&] { pump(source_fd, client_in, client_err, dump_err, watched, filter, limits, outcome.complete, refused); });
    } catch (...) {
      failed = std::current_exception();
    }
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
  // A client that got part of a refused dump must not go on, nor what the server still runs for it.
  auto stop_client = [&] {
    if (watch) watch->end();
    client.kill();
  };
  if (!outcome.complete) {
    if (refused || failed) stop_client();
    stop_dump();
  }
  Clock::time_point now = Clock::now();
  auto dump_deadline = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dump_wait));
  Clock::time_point client_deadline = refused || failed ? Clock::time_point::max() : limits.deadline;
  try {
    Watched watched{client_out, refused || failed ? nullptr : watch.get()};
    importer.unlocked([&] { drain(client_err, dump_err, watched, dump_deadline, client_deadline, [&] { overran(limits); }); });
  } catch (const Error&) {
    if (!refused && !failed) {
      refused = std::current_exception();
      outcome.complete = false;
      stop_client();
      stop_dump();
    }
  } catch (...) {
    if (!failed) failed = std::current_exception();
  }
  outcome.client_code = client.wait();
  // Whatever the client's end was, the server runs nothing more for its session.
  if (watch) watch->end();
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
  if (!watch && outcome.client_code == 0) throw Error("the import's session on this MySQL server did not give its number");
  outcome.client_err = decode_replace(tail_of(client_err.text));
  outcome.dump_err = decode_replace(tail_of(dump_err.text));
  return outcome;
}

}  // namespace hx::import
