// The process runner through the host interpreter's subprocess module. aaPanel's web process is
// a gevent loop: starting and reaping children through subprocess keeps it cooperative and lets
// its child reaper see our exit statuses. Header-only, included by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "base/host_python.h"
#include "base/process.h"

namespace hx::py {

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
    popen_.attr("kill")();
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
    kw["universal_newlines"] = true;
    kw["errors"] = "replace";
    pybind::object popen = start_popen(subprocess, command, options.env, kw);
    pybind::object input = options.input ? pybind::object(text(*options.input)) : pybind::none();
    pybind::object timeout = options.timeout ? pybind::object(pybind::float_(*options.timeout)) : pybind::none();
    pybind::tuple outputs;
    try {
      outputs = popen.attr("communicate")(input, timeout);
    } catch (pybind::error_already_set& e) {
      if (!e.matches(subprocess.attr("TimeoutExpired"))) throw;
      // Kill the child itself and wait for it alone: a program it left in the background may
      // hold the pipes open for much longer.
      popen.attr("kill")();
      popen.attr("wait")();
      for (const char* name : {"stdin", "stdout", "stderr"}) {
        pybind::object stream = popen.attr(name);
        if (!stream.is_none()) stream.attr("close")();
      }
      throw TimeoutError(command.text(), argv_of(command), command.shell(), *options.timeout);
    }
    CommandResult result;
    result.code = popen.attr("returncode").cast<int>();
    result.out = utf8(outputs[0]);
    result.err = utf8(outputs[1]);
    return result;
  }

  std::unique_ptr<Process> start(const Command& command, const StartOptions& options) override {
    pybind::gil_scoped_acquire gil;
    pybind::module_ subprocess = pybind::module_::import("subprocess");
    pybind::dict kw;
    kw["stdin"] = options.stdin_pipe ? pybind::object(subprocess.attr("PIPE")) : pybind::object(pybind::none());
    kw["stdout"] = options.stdout_pipe ? pybind::object(subprocess.attr("PIPE")) : pybind::object(pybind::none());
    kw["stderr"] = options.stderr_pipe ? pybind::object(subprocess.attr("PIPE")) : pybind::object(pybind::none());
    return std::make_unique<HostProcess>(start_popen(subprocess, command, options.env, kw));
  }

 private:
  static std::vector<std::string> argv_of(const Command& command) {
    if (command.shell()) return {};
    return std::get<std::vector<std::string>>(command.value);
  }

  static pybind::object start_popen(pybind::module_& subprocess, const Command& command,
                                    const Env& env, pybind::dict& kw) {
    pybind::object args;
    if (command.shell()) {
      args = text(std::get<std::string>(command.value));
      kw["shell"] = true;
    } else {
      pybind::list argv;
      for (const auto& arg : std::get<std::vector<std::string>>(command.value)) argv.append(text(arg));
      args = std::move(argv);
    }
    if (!env.empty()) {
      pybind::dict environment = pybind::module_::import("os").attr("environ").attr("copy")();
      for (const auto& [name, value] : env) environment[text(name)] = text(value);
      kw["env"] = environment;
    }
    kw["close_fds"] = true;
    try {
      return subprocess.attr("Popen")(args, **kw);
    } catch (pybind::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      pybind::object error = e.value();
      pybind::object number = error.attr("errno");
      pybind::object filename = error.attr("filename");
      int code = number.is_none() ? 0 : number.cast<int>();
      std::string message = utf8(error.attr("strerror"));
      if (filename.is_none()) throw OSError(code, message, std::nullopt);
      throw OSError(code, message, utf8(filename));
    }
  }
};

// Installs the host runner; every module that runs commands calls this when it loads.
inline void install_host_runner() { set_runner(std::make_shared<HostRunner>()); }

}  // namespace hx::py
