// Running child processes. Subsystem code calls these; the module's bindings install the runner
// that goes through the host interpreter's subprocess module (host_process.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace hx {

using Env = std::vector<std::pair<std::string, std::string>>;

// A text is run by /bin/sh -c; a list is run directly, its first element found along PATH.
struct Command {
  std::variant<std::string, std::vector<std::string>> value;
  Command(std::string text) : value(std::move(text)) {}
  Command(const char* text) : value(std::string(text)) {}
  Command(std::vector<std::string> argv) : value(std::move(argv)) {}
  Command(std::initializer_list<std::string> argv) : value(std::vector<std::string>(argv)) {}
  bool shell() const { return std::holds_alternative<std::string>(value); }
  // The command as one line of text, for messages.
  std::string text() const;
};

// Exit code (a signal as its negated number), standard output, standard error, decoded (as bytes
// in raw mode).
struct CommandResult {
  int code = 0;
  std::string out;
  std::string err;
};

// A command run without a time-out of its own still ends after this many seconds, so that no
// hung program holds its caller for good.
inline constexpr double kLongestRun = 24 * 3600;

// Each captured output stream keeps at most its last this many bytes, so that a flooding
// program cannot grow its caller without bound.
inline constexpr size_t kOutputCap = size_t(16) << 20;

// Once the command itself has ended, its outputs are read for at most this many seconds more: a
// program it left in the background may hold them open for much longer.
inline constexpr double kOutputGrace = 0.5;

// The captured bytes of one output stream: the last kOutputCap of them.
class OutputTail {
 public:
  void append(const char* data, size_t size);
  // Earlier bytes were dropped.
  bool cut() const { return cut_; }
  // Earlier bytes were dropped or will be: more than kOutputCap arrived.
  bool over_cap() const { return cut_ || bytes_.size() > kOutputCap; }
  // The kept bytes; when cut, from the first character that starts in them.
  std::string take();

 private:
  std::string bytes_;
  bool cut_ = false;
};

struct RunOptions {
  std::optional<double> timeout;     // none: kLongestRun
  Env env;                           // added to the caller's environment
  std::optional<std::string> input;  // none: the child shares the caller's standard input
  bool raw = false;                  // outputs as bytes: no decoding, no newline translation
  std::vector<int> kept_fds;         // descriptors the child keeps, under the same numbers
};

// A child started for streaming: its pipes are raw descriptors that the caller pumps.
class Process {
 public:
  virtual ~Process() = default;
  virtual int stdin_fd() = 0;   // -1 when not a pipe
  virtual int stdout_fd() = 0;  // -1 when not a pipe
  virtual int stderr_fd() = 0;  // -1 when not a pipe
  virtual void close_stdin() = 0;
  virtual int wait() = 0;
  // Waits at most `seconds`: the exit code, or nothing while the child still runs.
  virtual std::optional<int> wait_for(double seconds) = 0;
  // Kills the child and every program it started in its session.
  virtual void kill() = 0;
  // Closes its input, which a client reads as the end of its session, and kills it if it has not
  // ended within `seconds`.
  void end_within(double seconds) {
    close_stdin();
    if (!wait_for(seconds)) {
      kill();
      wait();
    }
  }
};

struct StartOptions {
  Env env;
  bool stdin_pipe = false;
  int stdin_fd = -1;  // without a pipe: a descriptor of the caller's that the child reads instead
  bool stdout_pipe = true;
  // Without a pipe: the output goes to /dev/null instead of this process's own.
  bool stdout_discarded = false;
  bool stderr_pipe = true;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Every child leads a session of its own. Raises TimeoutError after killing the child's whole
  // session and reaping the child, OSError when the program cannot start. A standard output
  // past kOutputCap is no answer that a caller could read: the child's session is ended and
  // the call raises Error (the cut_answer message) instead of returning its tail. The call returns once
  // the child has ended and its outputs are at their end, or kOutputGrace after its end.
  virtual CommandResult run(const Command& command, const RunOptions& options) = 0;
  virtual std::unique_ptr<Process> start(const Command& command, const StartOptions& options) = 0;
};

// The message of a command whose standard output passed kOutputCap: `program` is its name.
std::string cut_answer(const std::string& program);

// The runner in use; a module installs its host runner when it is loaded.
Runner& runner();
void set_runner(std::shared_ptr<Runner> runner);

// Shortcut for runner().run.
CommandResult run(const Command& command, const RunOptions& options = {});

}  // namespace hx
