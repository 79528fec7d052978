// Root's long-lived client of one database item: each run's statements go on its standard input,
// followed by a select of a marker that only this client knows, and the run's answer is what the
// client printed up to that marker. A client without --force ends at a failed statement exactly
// as a client of its own ends: what follows in the run is not run, and its exit code and error
// output are the run's. The next run then starts another client. One with --force answers each
// run, its errors in the run's error output; its input is closed once its connection has ended.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "hx_import/raw_command.h"

namespace hx::import {

class RootClient {
 public:
  // Starts `argv` (root's client, reading statements from its standard input) with `env`.
  RootClient(std::vector<std::string> argv, Env env);
  // Closes the client's input, so that it logs out; one that does not is killed.
  ~RootClient();
  RootClient(const RootClient&) = delete;
  RootClient& operator=(const RootClient&) = delete;

  // Runs `sql` and returns its (exit code, output, error output) as bytes, the line numbers of
  // the client's errors counted from the run's first line. Raises TimeoutError, with the client
  // killed, when the answer has not come within `timeout` seconds, and Error when its output
  // passed kOutputCap.
  RawResult run(const std::string& sql, double timeout);

  // Whether the client can take another run: it has not ended.
  bool open() const { return process_ != nullptr; }
  const Env& env() const { return env_; }

 private:
  void stop();

  std::vector<std::string> argv_;
  Env env_;
  std::unique_ptr<Process> process_;
  std::string marker_;
  // The lines of input the client has been given before the current run.
  unsigned long long lines_ = 0;
};

// `err` with the line number of each of the client's "ERROR ... at line N:" lines less `before`.
std::string errors_from_line(const std::string& err, unsigned long long before);

}  // namespace hx::import
