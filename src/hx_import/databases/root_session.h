// Root's own session on the local MySQL server: the one way the importer's statements reach it.
// It fixes what every statement of root depends on (the client's flags, the session's sql_mode)
// and takes a definition that a dump put on this server only as data.
#pragma once

#include <memory>
#include <string>

#include "base/process.h"
#include "hx_import/databases/root_client.h"
#include "hx_import/raw_command.h"

namespace hx::import {

class Importer;
class Panel;

// The sql_mode of root's session, whatever the server's global one: quotes, backquotes and
// backslashes read as the importer writes them, and no GRANT that makes an account.
inline constexpr const char* ROOT_SQL_MODE = "TRADITIONAL";

class RootSession {
 public:
  // The password is read from aaPanel's settings at every call. An importer's session keeps one
  // client of root's for its runs and queries (RootClient), closed with the session; a panel's
  // (outside a worker, where no call may block natively) starts a client for each.
  explicit RootSession(Importer& importer);
  explicit RootSession(Panel& panel) : panel_(panel) {}

  // Runs root's own statements and returns (exit code, output, error output); a rejected
  // statement raises nothing. `on_stdin`: the statements go on the client's standard input, as
  // every statement that carries a password or a hash does (a kept client takes them all there).
  // Each run opens with the session's own settings again. Time-out 600 s.
  CommandResult run(const std::string& sql, bool on_stdin = false) const;

  // A query whose output is kept byte by byte (no decoding, no newline translation), for the
  // definitions that the server gives back. Time-out 300 s.
  RawResult query_raw(const std::string& sql) const;

  // Runs root's own `before`, then `definition` (text that the server gave back and a dump may
  // have written) in `database` under the `sql_mode` and `collation` it was stored with. The
  // definition reaches the server as a value that it prepares as exactly one statement: a
  // second statement hidden in it is a syntax error and runs nothing.
  RawResult run_definition(const std::string& database, const std::string& before, const std::string& definition,
                           const std::string& sql_mode, const std::string& collation) const;

  // The same for a trigger or routine on a server that cannot prepare one (MySQL): the server's
  // parser first reads `definition` as PREPARE does, where a second statement is a syntax error
  // and this one is refused as unpreparable only once it has parsed whole; then root's `drop`
  // (one statement of its own) and the definition go to the server, each as one query that the
  // client sends whole (a delimiter that occurs nowhere else, no client command within, and a
  // backslash only in a string that the client, under `sql_mode`, reads as the server does). A
  // definition that passes neither check runs nothing and is answered with a non-zero code. The
  // kept client takes it where its reader ends it outside every quote and comment; one that ends
  // otherwise as the client reads it (a quote within a versioned comment) goes to a client of its
  // own, which sends it at its input's end.
  RawResult run_program(const std::string& database, const std::string& drop, const std::string& definition,
                        const std::string& sql_mode, const std::string& collation) const;

 private:
  // The kept client, with the password that aaPanel holds now; started again where it ended.
  // `checker`: the second client, run with --force, that asks the server whether it reads a
  // definition as one statement.
  RootClient& client(bool checker = false) const;
  RawResult kept_client_run(const std::string& sql, double timeout, bool checker = false) const;
  // Runs root's `sql` (after the session's opening) with `database` as the default database.
  RawResult in_database(const std::string& database, const std::string& sql) const;

  Panel& panel_;
  bool keeps_client_ = false;
  mutable std::unique_ptr<RootClient> client_;
  mutable std::unique_ptr<RootClient> checker_;
};

}  // namespace hx::import
