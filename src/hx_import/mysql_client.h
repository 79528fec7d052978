// The local MySQL server as the importer reaches it: aaPanel's command-line client, run as the
// administrator account with the password that aaPanel keeps in its settings table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"

namespace hx::import {

class Importer;

// aaPanel's MySQL client.
inline const std::string MYSQL = "/www/server/mysql/bin/mysql";

// {"MYSQL_PWD", the root password as aaPanel holds it now}.
Env mysql_env(Importer& importer);

// Runs one statement as root and returns (exit code, output, error output); a rejected statement
// raises nothing. `on_stdin`: the statement goes on the client's standard input instead of its
// command line, as every statement that carries a password or a hash does. Time-out 600 s.
CommandResult mysql(Importer& importer, const std::string& sql, const std::string& db = "", bool on_stdin = false);

// A single-quoted SQL string literal, backslashes and single quotes escaped.
std::string sql_string(std::string_view value);

// `name` quoted for a database-level GRANT: a backquoted identifier in which "_" and "%" are
// literal characters instead of patterns.
std::string grant_database(std::string_view name);

// The client's error text for a statement that carries `secret`: without the statement text
// that the server quotes back, and without the secret.
std::string without_secret(const std::string& error, const std::string& secret);

// Whether this server's client offers --sandbox (its --help tells); asked once per process.
bool client_has_sandbox();

}  // namespace hx::import
