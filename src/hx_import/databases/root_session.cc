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

// Whether the client's first error is a connection that the server had closed, at the run's
// first line (MariaDB's client shows the statement before it).
bool connection_lost_at_start(const std::string& err) {
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    std::string_view line = std::string_view(err).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (starts_with(line, "ERROR ")) {
      for (const char* code : {"2006", "2013", "4031"})
        if (starts_with(line, std::string("ERROR ") + code + " (HY000) at line 1:")) return true;
      return false;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace

RootSession::RootSession(Importer& importer) : panel_(*importer.panel), keeps_client_(true) {}

RootClient& RootSession::client() const {
  Env env = mysql_env(panel_);
  if (!client_ || !client_->open() || client_->env() != env) {
    client_.reset();
    std::vector<std::string> argv = root_argv();
    // Each answer reaches its marker as soon as it is printed; a connection that the server
    // closed is not opened again behind a run, in a session without the run's settings.
    argv.push_back("--unbuffered");
    argv.push_back("--skip-reconnect");
    client_ = std::make_unique<RootClient>(std::move(argv), std::move(env));
  }
  return *client_;
}

RawResult RootSession::kept_client_run(const std::string& sql, double timeout) const {
  RawResult result = client().run(sql, timeout);
  // A kept client whose connection the server closed while it waited (wait_timeout) fails at
  // the run's first statement, before any of the run has run: a new client runs it whole.
  return result.code != 0 && connection_lost_at_start(result.err) ? client().run(sql, timeout) : result;
}

CommandResult RootSession::run(const std::string& sql, bool on_stdin) const {
  if (!keeps_client_) return run_client(panel_, root_argv(), opening() + sql, on_stdin);
  RawResult result = kept_client_run(opening() + sql, 600);
  return {result.code, universal_newlines(decode_replace(result.out)), universal_newlines(decode_replace(result.err))};
}

RawResult RootSession::query_raw(const std::string& sql) const {
  if (!keeps_client_) return run_raw(root_argv(), opening() + sql, mysql_env(panel_));
  return kept_client_run(opening() + sql, 300);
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
