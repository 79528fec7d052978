// The local MySQL server as the importer reaches it: aaPanel's command-line client, run as the
// administrator account with the password that aaPanel keeps in its settings table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "hx_import/raw_command.h"

namespace hx::import {

class Importer;
class Panel;

// aaPanel's MySQL client.
inline const std::string MYSQL = "/www/server/mysql/bin/mysql";

// {"MYSQL_PWD", the root password as aaPanel holds it now}.
Env mysql_env(Importer& importer);
Env mysql_env(Panel& panel);

// Runs the client `argv` as root with `sql` on its standard input, or as its -e argument, within
// 600 s.
CommandResult run_client(Importer& importer, std::vector<std::string> argv, const std::string& sql, bool on_stdin);
CommandResult run_client(Panel& panel, std::vector<std::string> argv, const std::string& sql, bool on_stdin);

// Runs one statement as root and returns (exit code, output, error output); a rejected statement
// raises nothing. `on_stdin`: the statement goes on the client's standard input instead of its
// command line, as every statement that carries a password or a hash does. Time-out 600 s.
// `db` is given as --database=db, so that no name is read as another option. The importer's own
// statements go through RootSession instead.
CommandResult mysql(Importer& importer, const std::string& sql, const std::string& db = "", bool on_stdin = false);

// A single-quoted SQL string literal: a quote doubled, a backslash escaped. No sql_mode can end
// it early; root's session (RootSession) reads it as the value.
std::string sql_string(std::string_view value);

// A backquoted identifier, a backquote in it doubled.
std::string sql_name(std::string_view name);

// A hexadecimal literal (0x...) of `bytes`: a binary string that holds no quote or backslash.
std::string hex_literal(std::string_view bytes);

// `name` quoted for a database-level GRANT: a backquoted identifier in which "_" and "%" are
// literal characters instead of patterns.
std::string grant_database(std::string_view name);

// The client's error text for a statement that carries `secret`: without the statement text
// that the server quotes back, and without the secret.
std::string without_secret(const std::string& error, const std::string& secret);

// The statements that open a session: utf8mb4 as its client and connection character set,
// whatever the server's handshake made of the client's, checked, then `modes` (an SQL
// expression) as its sql_mode. A session in which utf8mb4 did not take fails there, before
// anything else runs.
std::string utf8mb4_session(const std::string& modes);

// Whether this server's client lists `option` in its --help, read once per process.
bool client_offers(const std::string& option);

// The switches that turn the client's own commands off, of those that this server's client
// offers (--sandbox, --commands=OFF); asked once per process.
std::vector<std::string> client_commands_off();

}  // namespace hx::import
