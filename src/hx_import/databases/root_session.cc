// Root's session: the client's arguments, the opening that fixes the session's sql_mode, and the
// prepared-statement path of a stored definition.
#include "hx_import/databases/root_session.h"

#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "hx_import/importer.h"
#include "hx_import/databases/mysql_client.h"

namespace hx::import {
namespace {

// The client's commands are off (--binary-mode, and --sandbox or --commands=OFF where the client
// offers it): some of root's statements carry names and values that came from a dump or a source.
std::vector<std::string> root_argv(const std::string& database = "") {
  std::vector<std::string> argv = {MYSQL, "-uroot", "--default-character-set=utf8mb4", "-N", "--binary-mode"};
  for (const std::string& option : client_commands_off()) argv.push_back(option);
  if (!database.empty()) argv.push_back("--database=" + database);
  return argv;
}

std::string opening() { return utf8mb4_session(sql_string(ROOT_SQL_MODE)); }

// Whether the client reads `text` as statement text only: no backslash (its one-letter commands,
// \d and \C among them, which binary mode keeps) and no line that begins with one of its
// commands that binary mode keeps.
bool client_reads_as_text(const std::string& text) {
  if (text.find('\\') != std::string::npos) return false;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t word = text.find_first_not_of(" \t\r", at);
    if (word < end) {
      std::string first = to_lower_ascii(text.substr(word, std::min<size_t>(end - word, 9)));
      if (starts_with(first, "delimiter") || starts_with(first, "charset")) return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

RootSession::RootSession(Importer& importer) : panel_(*importer.panel) {}

CommandResult RootSession::run(const std::string& sql, bool on_stdin) const {
  return run_client(panel_, root_argv(), opening() + sql, on_stdin);
}

RawResult RootSession::query_raw(const std::string& sql) const {
  return run_raw(root_argv(), opening() + sql, mysql_env(panel_));
}

RawResult RootSession::run_definition(const std::string& database, const std::string& before,
                                      const std::string& definition, const std::string& sql_mode,
                                      const std::string& collation) const {
  // The hexadecimal literal is a binary string, taken in the client's character set (utf8mb4,
  // the one the definition was read in); the statements around it hold no text of the dump.
  std::string sql = opening() + "SET @hx_definition=" + hex_literal(definition) + ";\n" + before +
                    "SET SESSION collation_connection=" + sql_string(collation) + ", sql_mode=" + sql_string(sql_mode) +
                    ";\nPREPARE hx_definition FROM @hx_definition;\nEXECUTE hx_definition;\n"
                    "DEALLOCATE PREPARE hx_definition;\n";
  return run_raw(root_argv(database), sql, mysql_env(panel_), 600);
}

RawResult RootSession::run_program(const std::string& database, const std::string& drop, const std::string& definition,
                                   const std::string& sql_mode, const std::string& collation) const {
  std::string session = "SET SESSION collation_connection=" + sql_string(collation) + ", sql_mode=" + sql_string(sql_mode);
  RawResult parsed = run_raw(root_argv(database),
                             opening() + "SET @hx_definition=" + hex_literal(definition) + ";\n" + session +
                                 ";\nPREPARE hx_definition FROM @hx_definition;\n",
                             mysql_env(panel_), 600);
  if (parsed.code == 0 || parsed.err.find("ERROR 1295 ") == std::string::npos)
    return {parsed.code == 0 ? 1 : parsed.code, "", "the server does not read the definition as one statement: " +
                                                         parsed.err};
  // The client keeps no more than 15 bytes of a delimiter.
  std::string end = "$" + random_hex(13) + "$";
  if (!client_reads_as_text(definition) || definition.find(end) != std::string::npos)
    return {1, "", "the definition holds what the mysql client would read as its own command"};
  std::vector<std::string> argv = root_argv(database);
  argv.push_back("--comments");
  argv.push_back("--delimiter=" + end);
  // Root's own statements of the opening end in ";" and a line feed, and hold no other.
  std::string sql = opening();
  for (size_t at = sql.find(";\n"); at != std::string::npos; at = sql.find(";\n", at + end.size() + 1))
    sql.replace(at, 1, end);
  sql += drop + end + "\n" + session + end + "\n" + definition + "\n" + end + "\n";
  return run_raw(argv, sql, mysql_env(panel_), 600);
}

}  // namespace hx::import
