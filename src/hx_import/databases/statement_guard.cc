// The statement guard. A session sees its own account's other sessions without any privilege,
// and may kill them; the loader's account has only the import client's and the guard's.
#include "hx_import/databases/statement_guard.h"

#include <unistd.h>

#include <cerrno>

#include "hx_import/databases/mysql_client.h"

namespace hx::import {
namespace {

// Idle sessions are closed by the server after wait_timeout; the guard's waits as long as the
// server allows, and the client logs in again to run its last statement if it was closed.
constexpr const char* kGuardInput =
    "SET SESSION wait_timeout=31536000;\n"
    "DELIMITER ;;\n"
    "SET @hx_import_session=(SELECT MIN(ID) FROM information_schema.PROCESSLIST WHERE ID<>CONNECTION_ID());"
    "KILL CONNECTION @hx_import_session";

// How long the guard may take to end the import's session once asked.
constexpr double kGuardWait = 30;

}  // namespace

StatementGuard::StatementGuard(const std::string& user, const std::string& password) {
  StartOptions options;
  options.env = {{"MYSQL_PWD", password}};
  options.stdin_pipe = true;
  options.stdout_pipe = false;
  options.stdout_discarded = true;
  options.stderr_pipe = true;
  // The stop that a job's commands get when the worker ends (SIGTERM to the group) must not end
  // the guard before it has run its statement: it ignores SIGTERM, and ends on its own at once,
  // since the end of the worker is the end of its input.
  process_ = runner().start(std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; exec \"$@\"", "sh", MYSQL,
                                                     "-u" + user, "--default-character-set=utf8mb4", "--binary-mode",
                                                     "--reconnect", "-N"},
                            options);
  std::string_view input = kGuardInput;
  int fd = process_->stdin_fd();
  while (!input.empty()) {
    ssize_t n = ::write(fd, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a guard that could not log in: the import client fails the same way
    input.remove_prefix(static_cast<size_t>(n));
  }
}

StatementGuard::~StatementGuard() {
  try {
    stand_down();
  } catch (...) {
  }
}

void StatementGuard::end_statements() {
  if (!process_) return;
  process_->close_stdin();
  if (!process_->wait_for(kGuardWait)) {
    process_->kill();
    process_->wait();
  }
  process_.reset();
}

void StatementGuard::stand_down() {
  if (!process_) return;
  // Killed before its input ends, so that its last statement never runs.
  process_->kill();
  process_->wait();
  process_->close_stdin();
  process_.reset();
}

}  // namespace hx::import
