// The guard of a loader's session: a second session of the same account that ends the import's
// statement on the server once nobody waits for it any more, also when the worker is gone.
#pragma once

#include <memory>
#include <string>

#include "base/process.h"

namespace hx::import {

class StatementGuard {
 public:
  // Logs in as `user` beside the import client. The statement that ends the import's session
  // waits, unsent, at the end of its input: the client runs it when that input ends, which it
  // does when this process closes it or dies.
  StatementGuard(const std::string& user, const std::string& password);
  ~StatementGuard();
  StatementGuard(const StatementGuard&) = delete;
  StatementGuard& operator=(const StatementGuard&) = delete;

  // The import gave up: the statement the server still runs for it is ended.
  void end_statements();
  // The import ended by itself: the guard goes without a word to the server.
  void stand_down();

 private:
  std::unique_ptr<Process> process_;
};

}  // namespace hx::import
