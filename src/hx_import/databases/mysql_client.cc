// MySQL client access: the password's environment entry, one statement at a time, and the
// quoting of names and values in the statements the importer writes.
#include "hx_import/databases/mysql_client.h"

#include <utility>

#include "base/python_value.h"
#include "base/sql_literal.h"
#include "base/text.h"
#include "hx_common/runner.h"
#include "hx_import/importer.h"

namespace hx::import {

Env mysql_env(Importer& importer) { return mysql_env(*importer.panel); }

// The root password is read from the mysql_root field of config row 1: a string is used as it is,
// null gives an empty password, and any other JSON value gives its Python text.
Env mysql_env(Panel& panel) {
  json value = panel.field("config", "id=?", 1, "mysql_root");
  std::string password = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : python_str(value);
  return {{"MYSQL_PWD", password}};
}

CommandResult run_client(Importer& importer, std::vector<std::string> argv, const std::string& sql, bool on_stdin) {
  return run_client(*importer.panel, std::move(argv), sql, on_stdin);
}

CommandResult run_client(Panel& panel, std::vector<std::string> argv, const std::string& sql, bool on_stdin) {
  RunOptions options;
  options.timeout = 600;
  options.env = mysql_env(panel);
  // With on_stdin the statement reaches the client as its input; otherwise it becomes the last two
  // arguments, "-e" and the statement, after every option in argv.
  if (on_stdin) {
    options.input = sql;
  } else {
    argv.push_back("-e");
    argv.push_back(sql);
  }
  return common::sh(argv, options);
}

CommandResult mysql(Importer& importer, const std::string& sql, const std::string& db, bool on_stdin) {
  std::vector<std::string> argv = {MYSQL};
  if (!db.empty()) argv.push_back("--database=" + db);
  // -N drops the column-name header, so the output holds only the result rows.
  for (const char* option : {"-uroot", "--default-character-set=utf8mb4", "-N"}) argv.push_back(option);
  return run_client(importer, std::move(argv), sql, on_stdin);
}

std::string sql_string(std::string_view value) { return sql_literal(value); }

std::string sql_name(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // Each backquote is doubled, so a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::string hex_literal(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "0x";
  out.reserve(2 + 2 * bytes.size());
  for (unsigned char c : bytes) {
    // High nibble first: the bytes 0x41 0x0A give "0x410A"; empty input gives just "0x".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string grant_database(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    // A backslash goes before each _ and %, so my_db becomes `my\_db` and a grant on it does not
    // also cover a database such as myXdb.
    if (c == '_' || c == '%') out += '\\';
    out += c;
  }
  return out + "`";
}

std::string without_secret(const std::string& error, const std::string& secret) {
  std::string text = strip(error);
  // The server quotes the statement from the point it could not read onwards.
  size_t near = text.find(" near '");
  if (near != std::string::npos) text = text.substr(0, near) + " (statement not shown)";
  // An empty secret is skipped, because an empty string would be found at every position.
  if (!secret.empty())
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret))
      text.replace(at, secret.size(), "[hidden]");
  return text;
}

std::string utf8mb4_session(const std::string& modes) {
  // When either character set is not utf8mb4, sql_mode is given the text 'the session does not use
  // utf8mb4', which is no valid mode, so the SET fails and its error carries that text.
  return "SET NAMES utf8mb4;\nSET SESSION sql_mode=IF(@@character_set_client='utf8mb4' AND "
         "@@character_set_connection='utf8mb4', " +
         modes + ", 'the session does not use utf8mb4');\n";
}

namespace {

// What this server's client lists in its --help; read once per process.
const std::string& client_help() {
  // The lambda runs on the first call only; a client that cannot be run leaves the help empty, and
  // client_offers then answers false for every option.
  static const std::string help = [] {
    RunOptions options;
    options.timeout = 60;
    try {
      return common::sh(std::vector<std::string>{MYSQL, "--help"}, options).out;
    } catch (const std::exception&) {
      return std::string();
    }
  }();
  return help;
}

}  // namespace

bool client_offers(const std::string& option) {
  const std::string& help = client_help();
  for (size_t at = help.find(option); at != std::string::npos; at = help.find(option, at + 1)) {
    size_t end = at + option.size();
    // The option must stand as a whole word: "--sandbox" matches in " --sandbox " but not in
    // "--sandboxed", and "--commands[=name]" matches through the '['.
    bool starts = at == 0 || help[at - 1] == ' ' || help[at - 1] == '\n' || help[at - 1] == ',';
    bool ends = end == help.size() || help[end] == ' ' || help[end] == '\n' || help[end] == '=' || help[end] == '[';
    if (starts && ends) return true;
  }
  return false;
}

std::vector<std::string> client_commands_off() {
  // The list is built once per process, from the help text that client_offers reads.
  static const std::vector<std::string> options = [] {
    std::vector<std::string> out;
    if (client_offers("--sandbox")) out.push_back("--sandbox");
    // MySQL's client (8.0.40, 8.4.3, 9.1 and later) turns its own commands off with this switch.
    if (client_offers("--commands")) out.push_back("--commands=OFF");
    return out;
  }();
  return options;
}

}  // namespace hx::import
