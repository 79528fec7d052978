// The process runner through the host interpreter's subprocess module. aaPanel's web process is
// a gevent loop: starting and reaping children through subprocess keeps it cooperative and lets
// its child reaper see our exit statuses. Header-only, included by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/child_guard.h"
#include "base/error.h"
#include "base/host_python.h"
#include "base/job_lock_fd.h"
#include "base/process.h"
#include "base/text.h"

namespace hx::py {

// Sends `signal_number` to the session that the child `popen` leads: the child and every
// program it started.
inline void signal_session(const pybind::object& popen, int signal_number) {
  // Once the child's exit status is collected its pid is free: a new process, and the group it
  // may lead, can take it. Nothing of the child is reached through that number any more.
  if (!pybind::getattr(popen, "returncode", pybind::none()).is_none()) return;
  pid_t pid = popen.attr("pid").cast<pid_t>();
  // A pid stays taken while it names a process group, so the group is still the child's.
  if (::killpg(pid, signal_number) != 0 && errno != ESRCH) raise_errno("killpg");
  // A process that a caller started itself and handed in may lead no group of its own.
  if (signal_number == SIGKILL)
    popen.attr("kill")();
  else
    popen.attr("send_signal")(signal_number);
}

// Kills the session that the child `popen` leads.
inline void kill_session(const pybind::object& popen) { signal_session(popen, SIGKILL); }

using hx::job_lock_fd;
using hx::kJobLockVariable;

// Adds the job's lock to the descriptors that Popen's keyword arguments `kw` pass on.
inline void pass_job_lock(pybind::dict& kw) {
  std::optional<int> fd = job_lock_fd();
  if (!fd) return;
  pybind::list fds;
  if (kw.contains("pass_fds"))
    for (auto kept : pybind::object(kw["pass_fds"])) fds.append(kept);
  fds.append(*fd);
  kw["pass_fds"] = pybind::tuple(fds);
}

// Popen's OSError as ours.
[[noreturn]] inline void raise_os_error(pybind::error_already_set& e) {
  pybind::object error = e.value();
  pybind::object number = error.attr("errno");
  pybind::object filename = error.attr("filename");
  int code = number.is_none() ? 0 : number.cast<int>();
  std::string message = utf8(error.attr("strerror"));
  if (filename.is_none()) throw OSError(code, message, std::nullopt);
  throw OSError(code, message, utf8(filename));
}

// Starts `command` with Popen's keyword arguments `kw`, `env` added to this process's
// environment, in a session of its own. In a job the command runs behind the child guard
// (child_guard.h), which also holds the job's lock: it ends with the worker, whole, whatever
// ends the worker. Raises OSError when the program cannot start.
inline pybind::object host_popen(const Command& command, const Env& env, pybind::dict& kw) {
  pybind::module_ subprocess = pybind::module_::import("subprocess");
  if (!env.empty()) {
    pybind::dict environment = pybind::module_::import("os").attr("environ").attr("copy")();
    for (const auto& [name, value] : env) environment[text(name)] = text(value);
    kw["env"] = environment;
  }
  kw["close_fds"] = true;
  pass_job_lock(kw);
  // A session of its own: a time-out or a kill then ends the whole command, not only the
  // program that we started, and a panel that stops its own group leaves the child running.
  kw["start_new_session"] = true;
  std::vector<std::string> argv;
  if (command.shell())
    argv = {"/bin/sh", "-c", std::get<std::string>(command.value)};
  else
    argv = std::get<std::vector<std::string>>(command.value);
  if (!job_lock_fd()) {
    pybind::object args;
    if (command.shell()) {
      args = text(argv[2]);
      kw["shell"] = true;
    } else {
      pybind::list list;
      for (const auto& arg : argv) list.append(text(arg));
      args = std::move(list);
    }
    try {
      return subprocess.attr("Popen")(args, **kw);
    } catch (pybind::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      raise_os_error(e);
    }
  }
  // The guard says on this pipe whether the program started, as Popen itself would.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) raise_errno("pipe2");
  pybind::list fds;
  for (auto kept : pybind::object(kw["pass_fds"])) fds.append(kept);
  fds.append(status[1]);
  kw["pass_fds"] = pybind::tuple(fds);
  pybind::list args;
  for (const auto& arg : guarded_argv(::getpid(), status[1], argv)) args.append(text(arg));
  pybind::object popen;
  try {
    popen = subprocess.attr("Popen")(args, **kw);
  } catch (pybind::error_already_set& e) {
    ::close(status[0]);
    ::close(status[1]);
    if (!e.matches(PyExc_OSError)) throw;
    raise_os_error(e);
  }
  ::close(status[1]);
  int error = 0;
  size_t got = 0;
  while (got < sizeof error) {
    ssize_t n = ::read(status[0], reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(status[0]);
  if (got == 0) return popen;
  popen.attr("wait")();
  for (const char* name : {"stdin", "stdout", "stderr"}) {
    pybind::object stream = popen.attr(name);
    if (!stream.is_none()) stream.attr("close")();
  }
  if (got < sizeof error) error = EIO;
  throw OSError(error, std::strerror(error), argv[0]);
}

class HostProcess : public Process {
 public:
  explicit HostProcess(pybind::object popen) : popen_(std::move(popen)) {}
  ~HostProcess() override {
    pybind::gil_scoped_acquire gil;
    // The pipes were pumped through their descriptors: close their Python streams with the child.
    try {
      for (const char* name : {"stdin", "stdout", "stderr"}) {
        pybind::object stream = popen_.attr(name);
        if (!stream.is_none()) stream.attr("close")();
      }
    } catch (pybind::error_already_set&) {
    }
    popen_ = pybind::object();
  }
  int stdin_fd() override { return fd_of("stdin"); }
  int stdout_fd() override { return fd_of("stdout"); }
  int stderr_fd() override { return fd_of("stderr"); }
  void close_stdin() override {
    pybind::gil_scoped_acquire gil;
    pybind::object stream = popen_.attr("stdin");
    if (!stream.is_none()) stream.attr("close")();
  }
  int wait() override {
    pybind::gil_scoped_acquire gil;
    return popen_.attr("wait")().cast<int>();
  }
  std::optional<int> wait_for(double seconds) override {
    pybind::gil_scoped_acquire gil;
    try {
      return popen_.attr("wait")(pybind::arg("timeout") = seconds).cast<int>();
    } catch (pybind::error_already_set& e) {
      if (!e.matches(pybind::module_::import("subprocess").attr("TimeoutExpired"))) throw;
      return std::nullopt;
    }
  }
  void kill() override {
    pybind::gil_scoped_acquire gil;
    kill_session(popen_);
  }
  // The Popen object itself, for the surfaces that hand the running process to Python.
  const pybind::object& popen() const { return popen_; }

 private:
  int fd_of(const char* name) {
    pybind::gil_scoped_acquire gil;
    pybind::object stream = popen_.attr(name);
    return stream.is_none() ? -1 : stream.attr("fileno")().cast<int>();
  }
  pybind::object popen_;
};

class HostRunner : public Runner {
 public:
  CommandResult run(const Command& command, const RunOptions& options) override {
    pybind::gil_scoped_acquire gil;
    pybind::module_ subprocess = pybind::module_::import("subprocess");
    pybind::dict kw;
    kw["stdout"] = subprocess.attr("PIPE");
    kw["stderr"] = subprocess.attr("PIPE");
    kw["stdin"] = options.input ? pybind::object(subprocess.attr("PIPE")) : pybind::object(pybind::none());
    if (!options.kept_fds.empty()) {
      pybind::list kept;
      for (int fd : options.kept_fds) kept.append(fd);
      kw["pass_fds"] = pybind::tuple(kept);
    }
    const bool guarded = job_lock_fd().has_value();
    refuse_nul(command, options.env);
    pybind::object popen = host_popen(command, options.env, kw);
    const double limit = options.timeout.value_or(kLongestRun);
    try {
      CommandResult result = capture(popen, options.input, limit, options.raw);
      close_streams(popen);
      return result;
    } catch (const ExpiredLimit&) {
      end_session(popen, guarded);
      throw TimeoutError(command.text(), argv_of(command), command.shell(), limit);
    } catch (const CutOutput&) {
      end_session(popen, guarded);
      throw Error(cut_answer(program_of(command)));
    } catch (...) {
      // An interruption while we waited: nothing of the command may outlive it either.
      end_session(popen, guarded);
      throw;
    }
  }

  std::unique_ptr<Process> start(const Command& command, const StartOptions& options) override {
    pybind::gil_scoped_acquire gil;
    pybind::module_ subprocess = pybind::module_::import("subprocess");
    pybind::dict kw;
    kw["stdin"] = options.stdin_pipe    ? pybind::object(subprocess.attr("PIPE"))
                  : options.stdin_fd >= 0 ? pybind::object(pybind::int_(options.stdin_fd))
                                          : pybind::object(pybind::none());
    kw["stdout"] = options.stdout_pipe         ? pybind::object(subprocess.attr("PIPE"))
                   : options.stdout_discarded ? pybind::object(subprocess.attr("DEVNULL"))
                                              : pybind::object(pybind::none());
    kw["stderr"] = options.stderr_pipe ? pybind::object(subprocess.attr("PIPE")) : pybind::object(pybind::none());
    refuse_nul(command, options.env);
    return std::make_unique<HostProcess>(host_popen(command, options.env, kw));
  }

 private:
  struct ExpiredLimit {};
  struct CutOutput {};

  // The program a command starts, for messages: the ssh behind sshpass, a shell line's first
  // word after its variable assignments (whose values are no part of a message).
  static std::string program_of(const Command& command) {
    std::vector<std::string> words = command.shell() ? split_words(std::get<std::string>(command.value))
                                                     : std::get<std::vector<std::string>>(command.value);
    size_t first = !words.empty() && words[0] == "sshpass" ? 1 : 0;
    while (first < words.size() &&
           (words[first].empty() || words[first][0] == '-' || words[first].find('=') != std::string::npos))
      ++first;
    if (first >= words.size()) return "a command";
    std::string program = words[first];
    size_t slash = program.rfind('/');
    return slash == std::string::npos || slash + 1 == program.size() ? program : program.substr(slash + 1);
  }

  // Ends the child's session and reaps the child. The others of its session are not our
  // children: killed, they are reaped by init. A job's command is asked first, with SIGTERM, and
  // killed kStopGraceSeconds later: a copy then keeps what arrived for the next attempt.
  static void end_session(const pybind::object& popen, bool gently) {
    if (gently) {
      signal_session(popen, SIGTERM);
      try {
        popen.attr("wait")(pybind::arg("timeout") = kStopGraceSeconds + kStopEndSeconds);
      } catch (pybind::error_already_set& e) {
        if (!e.matches(pybind::module_::import("subprocess").attr("TimeoutExpired"))) throw;
      }
    }
    kill_session(popen);
    popen.attr("wait")();
    close_streams(popen);
  }

  static void close_streams(const pybind::object& popen) {
    for (const char* name : {"stdin", "stdout", "stderr"}) {
      pybind::object stream = popen.attr(name);
      if (!stream.is_none()) stream.attr("close")();
    }
  }

  static int fd_of(const pybind::object& popen, const char* name) {
    pybind::object stream = popen.attr(name);
    if (stream.is_none()) return -1;
    int fd = stream.attr("fileno")().cast<int>();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  // Writes `input` and reads both outputs on their descriptors, as communicate() does, but keeps
  // only the tail of each output and stops reading kOutputGrace after the child's end. Waiting
  // goes through the host's select.poll and Popen.poll, which stay cooperative under gevent, and
  // time through the host's monotonic clock. Throws ExpiredLimit when `limit` seconds pass first,
  // CutOutput as soon as the standard output passes the cap.
  static CommandResult capture(const pybind::object& popen, const std::optional<std::string>& input,
                               double limit, bool raw) {
    pybind::object clock = pybind::module_::import("time").attr("monotonic");
    pybind::module_ select = pybind::module_::import("select");
    pybind::object poller = select.attr("poll")();
    const int readable = select.attr("POLLIN").cast<int>() | select.attr("POLLHUP").cast<int>() |
                         select.attr("POLLERR").cast<int>();
    const int writable = select.attr("POLLOUT").cast<int>() | select.attr("POLLERR").cast<int>();
    const double deadline = clock().cast<double>() + limit;

    int in = fd_of(popen, "stdin");
    int out = fd_of(popen, "stdout");
    int err = fd_of(popen, "stderr");
    size_t written = 0;
    auto close_input = [&] {
      poller.attr("unregister")(in);
      popen.attr("stdin").attr("close")();
      in = -1;
    };
    if (in >= 0) poller.attr("register")(in, writable);
    if (in >= 0 && input->empty()) close_input();
    for (int fd : {out, err}) poller.attr("register")(fd, readable);

    OutputTail kept[2];
    std::optional<double> ended_at;
    char buffer[65536];
    while (in >= 0 || out >= 0 || err >= 0) {
      double now = clock().cast<double>();
      if (!ended_at && !popen.attr("poll")().is_none()) ended_at = now;
      if (ended_at && now - *ended_at >= kOutputGrace) break;
      if (!ended_at && now >= deadline) throw ExpiredLimit{};
      // Short waits, so that the child's end is seen while a program it left holds the outputs.
      double wait = ended_at ? *ended_at + kOutputGrace - now : std::min(deadline - now, 0.2);
      pybind::list events = poller.attr("poll")(static_cast<int>(std::ceil(wait * 1000)));
      for (auto event : events) {
        int fd = event.cast<pybind::tuple>()[0].cast<int>();
        if (fd == in) {
          ssize_t n = ::write(fd, input->data() + written, input->size() - written);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          // A child that stops reading early gets no more; what it said and its status tell why.
          if (n > 0) written += static_cast<size_t>(n);
          if (n < 0 || written == input->size()) close_input();
          continue;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n > 0) {
          kept[fd == out ? 0 : 1].append(buffer, static_cast<size_t>(n));
          if (fd == out && kept[0].over_cap()) throw CutOutput{};
          continue;
        }
        poller.attr("unregister")(fd);
        (fd == out ? out : err) = -1;
      }
    }
    if (in >= 0) close_input();
    // The child may have closed its outputs and still run.
    pybind::object code;
    try {
      code = popen.attr("wait")(pybind::arg("timeout") = std::max(0.0, deadline - clock().cast<double>()));
    } catch (pybind::error_already_set& e) {
      if (!e.matches(pybind::module_::import("subprocess").attr("TimeoutExpired"))) throw;
      throw ExpiredLimit{};
    }
    CommandResult result;
    result.code = code.cast<int>();
    result.out = kept[0].take();
    result.err = kept[1].take();
    if (!raw) {
      result.out = universal_newlines(decode_replace(result.out));
      result.err = universal_newlines(decode_replace(result.err));
    }
    return result;
  }

  static std::vector<std::string> argv_of(const Command& command) {
    if (command.shell()) return {};
    return std::get<std::vector<std::string>>(command.value);
  }

  // Python refuses a NUL in a command with "embedded null byte" alone; this names the program
  // and the argument (never its value, nor an environment value, which may be a password), so
  // that the item the value came from fails with a reason and the rest goes on.
  static void refuse_nul(const Command& command, const Env& env) {
    const char nul = '\0';
    if (command.shell()) {
      if (std::get<std::string>(command.value).find(nul) != std::string::npos)
        throw ValueError(program_of(command) + ": the command line holds a NUL byte");
    } else {
      const auto& argv = std::get<std::vector<std::string>>(command.value);
      for (size_t i = 0; i < argv.size(); ++i)
        if (argv[i].find(nul) != std::string::npos)
          throw ValueError(program_of(command) + ": argument " + std::to_string(i) + " holds a NUL byte");
    }
    for (const auto& [name, value] : env)
      if (name.find(nul) != std::string::npos || value.find(nul) != std::string::npos)
        throw ValueError(program_of(command) + ": an environment variable holds a NUL byte");
  }
};

// Installs the host runner; every module that runs commands calls this when it loads.
inline void install_host_runner() { set_runner(std::make_shared<HostRunner>()); }

}  // namespace hx::py
