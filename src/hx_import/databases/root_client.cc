// Root's long-lived client: one run at a time written to it, its answer read up to the marker.
#include "hx_import/databases/root_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/error.h"
#include "base/random.h"
#include "base/text.h"

namespace hx::import {
namespace {

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what `fd` holds now into `into`; false at its end (or on an error of the pipe).
bool read_available(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Whether `err` holds an error line of a client whose connection has ended.
bool connection_lost(const std::string& err) {
  for (const char* code : {"2006", "2013", "4031"}) {
    std::string line = std::string("ERROR ") + code + " (";
    if (starts_with(err, line) || err.find("\n" + line) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string errors_from_line(const std::string& err, unsigned long long before) {
  if (before == 0) return err;
  std::string out;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(at, end - at);
    at = end;
    size_t number = line.find(" at line ");
    size_t colon = line.find(": ");
    if (starts_with(line, "ERROR ") && number != std::string::npos && (colon == std::string::npos || number < colon)) {
      size_t first = number + 9, last = line.find_first_not_of("0123456789", first);
      if (last != std::string::npos && last > first && last - first <= 19) {
        unsigned long long value = std::stoull(line.substr(first, last - first));
        if (value > before) line.replace(first, last - first, std::to_string(value - before));
      }
    }
    out += line;
  }
  return out;
}

RootClient::RootClient(std::vector<std::string> argv, Env env) : argv_(std::move(argv)), env_(std::move(env)) {
  StartOptions options;
  options.env = env_;
  options.stdin_pipe = true;
  options.stdout_pipe = true;
  options.stderr_pipe = true;
  process_ = runner().start(argv_, options);
  set_nonblocking(process_->stdin_fd());
  set_nonblocking(process_->stdout_fd());
  set_nonblocking(process_->stderr_fd());
  // A name of the dump's or a definition's text in an answer cannot end it early: it cannot
  // know this.
  marker_ = "hx-answer-" + random_hex(32);
}

RootClient::~RootClient() { stop(); }

void RootClient::stop() {
  if (!process_) return;
  try {
    process_->end_within(1);
  } catch (...) {
  }
  process_.reset();
}

RawResult RootClient::run(const std::string& sql, double timeout) {
  using Clock = std::chrono::steady_clock;
  if (!process_) throw Error("root's MySQL client has ended");
  std::string input = sql;
  while (!input.empty() && (input.back() == '\n' || input.back() == ' ' || input.back() == '\t')) input.pop_back();
  if (!input.empty() && input.back() != ';') input += ';';
  input += "\nSELECT '" + marker_ + "';\n";
  const std::string end_line = marker_ + "\n";
  unsigned long long before = lines_;
  lines_ += static_cast<unsigned long long>(std::count(input.begin(), input.end(), '\n'));

  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  int in = process_->stdin_fd(), out = process_->stdout_fd(), err = process_->stderr_fd();
  size_t written = 0;
  std::string answer, errors;
  bool out_open = true, err_open = true, answered = false, in_open = true;
  while (out_open && !answered) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      process_->kill();
      process_->wait();
      process_.reset();
      throw TimeoutError(Command(argv_).text(), argv_, false, timeout);
    }
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {out, POLLIN, 0};
    if (err_open) fds[count++] = {err, POLLIN, 0};
    if (in_open && written < input.size()) fds[count++] = {in, POLLOUT, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (::poll(fds, count, left) < 0) {
      if (errno == EINTR) continue;
      raise_errno("poll");
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (!fds[k].revents) continue;
      if (fds[k].fd == in) {
        if (!in_open) continue;
        ssize_t n = ::write(in, input.data() + written, input.size() - written);
        if (n > 0)
          written += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
          written = input.size();  // the client has ended: its answer says how
      } else if (fds[k].fd == err) {
        err_open = read_available(err, errors);
        // A client that reads on after a failed statement (--force) would read on without its
        // connection, and never answer: its input is closed, so that it ends as another does.
        if (in_open && connection_lost(errors)) {
          process_->close_stdin();
          in_open = false;
        }
      } else {
        out_open = read_available(out, answer);
        answered = written == input.size() &&
                   (answer == end_line || ends_with(answer, "\n" + end_line));
      }
    }
    if (answer.size() > kOutputCap) {
      process_->kill();
      process_->wait();
      process_.reset();
      throw Error(cut_answer("mysql"));
    }
  }
  if (answered) {
    answer.resize(answer.size() - end_line.size());
    if (err_open) read_available(err, errors);
    return {0, answer, errors_from_line(errors, before)};
  }
  // The client ended before the marker, as it does at a failed statement: its error output and
  // its exit code are the run's.
  while (err_open) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    pollfd fd = {err, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (::poll(&fd, 1, left) < 0 && errno != EINTR) break;
    if (fd.revents) err_open = read_available(err, errors);
  }
  double wait = std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
  std::optional<int> code = process_->wait_for(std::max(wait, 1.0));
  if (!code) {
    process_->kill();
    code = process_->wait();
  }
  process_.reset();
  return {*code == 0 ? 1 : *code, answer, errors_from_line(errors, before)};
}

}  // namespace hx::import
