// Root's session: the client's arguments, the opening that fixes the session's sql_mode, and the
// prepared-statement path of a stored definition.
#include "hx_import/databases/root_session.h"

#include <vector>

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

}  // namespace hx::import
