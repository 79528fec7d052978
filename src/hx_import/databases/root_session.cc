// Root's session: the client's arguments, the opening that fixes the session's sql_mode, and the
// prepared-statement path of a stored definition.
#include "hx_import/databases/root_session.h"

#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/importer.h"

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

// Whether `sql_mode` (the server's list of modes) holds `mode`.
bool has_mode(const std::string& sql_mode, std::string_view mode) {
  for (size_t at = 0; at <= sql_mode.size();) {
    size_t end = std::min(sql_mode.find(',', at), sql_mode.size());
    if (to_lower_ascii(std::string_view(sql_mode).substr(at, end - at)) == to_lower_ascii(mode)) return true;
    at = end + 1;
  }
  return false;
}

// How the client reads a definition sent under the session's `sql_mode`, which it has learnt
// from the server's answer to the statement that set it.
struct ClientReading {
  // Statement text only: no line that begins with one of the client's commands that binary mode
  // keeps (DELIMITER, CHARSET), and no backslash that it could take for one of its one-letter
  // commands (\d and \C among them) or that it changes.
  bool as_text = true;
  // The text ends outside any quote and comment, so that a delimiter on the next line ends
  // the statement there.
  bool ends_outside = true;
};

// Only what the client's reader is known to do is followed. Within a string a backslash takes
// the next byte with it, as the server reads it (but under NO_BACKSLASH_ESCAPES, where both read
// it as itself, and within double quotes under ANSI_QUOTES, where clients differ); before a line
// end the client would change it. Elsewhere (outside quotes, in a comment, in backquotes) it is
// refused. A versioned or hint comment, whose quotes the client reads by rules of its own, ends
// what the reader follows: a backslash after it is refused and the end is not known outside.
// A NUL leaves the end unknown too.
ClientReading client_reading(const std::string& text, const std::string& sql_mode) {
  ClientReading reading;
  for (size_t at = 0; at <= text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    size_t word = text.find_first_not_of(" \t\r", at);
    if (word < end) {
      std::string first = to_lower_ascii(text.substr(word, std::min<size_t>(end - word, 9)));
      if (starts_with(first, "delimiter") || starts_with(first, "charset")) return {false, false};
    }
    at = end + 1;
  }
  const bool plain_backslash = has_mode(sql_mode, "NO_BACKSLASH_ESCAPES");
  bool ansi_quotes = false;
  for (const char* mode : {"ANSI_QUOTES", "ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"})
    ansi_quotes = ansi_quotes || has_mode(sql_mode, mode);
  const size_t size = text.size();
  auto space = [&](size_t at) {
    return at >= size || std::string_view(" \t\n\v\f\r").find(text[at]) != std::string_view::npos;
  };
  char quote = 0;
  bool comment = false;
  for (size_t at = 0; at < size; ++at) {
    char c = text[at];
    if (c == '\0') reading.ends_outside = false;
    if (c == '\\') {
      bool in_string = quote == '\'' || quote == '"';
      if (!in_string || comment || (quote == '"' && ansi_quotes && !plain_backslash)) {
        reading.as_text = false;
      } else if (!plain_backslash) {
        if (at + 1 >= size || text[at + 1] == '\n' || text[at + 1] == '\r' || text[at + 1] == '\0')
          reading.as_text = false;
        ++at;
      }
      if (!reading.as_text) return reading;
    } else if (comment) {
      if (c == '*' && at + 1 < size && text[at + 1] == '/') {
        comment = false;
        ++at;
      }
    } else if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '#' || (c == '-' && at + 1 < size && text[at + 1] == '-' && space(at + 2))) {
      size_t line_end = std::min(text.find('\n', at), size);
      if (text.find('\\', at) < line_end) {
        reading.as_text = false;
        return reading;
      }
      at = line_end;
    } else if (c == '/' && at + 1 < size && text[at + 1] == '*') {
      if (at + 2 < size && (text[at + 2] == '!' || text[at + 2] == '+' || text[at + 2] == 'M')) {
        reading.ends_outside = false;
        if (text.find('\\', at) != std::string::npos) reading.as_text = false;
        return reading;
      }
      comment = true;
      ++at;
    }
  }
  if (quote || comment) reading.ends_outside = false;
  return reading;
}

// The number of the client's error lines in `err`.
size_t error_lines(const std::string& err) {
  size_t count = starts_with(err, "ERROR ") ? 1 : 0;
  for (size_t at = err.find("\nERROR "); at != std::string::npos; at = err.find("\nERROR ", at + 1)) ++count;
  return count;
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

RootClient& RootSession::client(bool checker) const {
  std::unique_ptr<RootClient>& kept = checker ? checker_ : client_;
  Env env = mysql_env(panel_);
  if (!kept || !kept->open() || kept->env() != env) {
    kept.reset();
    std::vector<std::string> argv = root_argv();
    // Each answer reaches its marker as soon as it is printed; a connection that the server
    // closed is not opened again behind a run, in a session without the run's settings. A
    // stored program's body keeps its comments.
    argv.push_back("--unbuffered");
    argv.push_back("--skip-reconnect");
    argv.push_back("--comments");
    if (checker) argv.push_back("--force");
    kept = std::make_unique<RootClient>(std::move(argv), std::move(env));
  }
  return *kept;
}

RawResult RootSession::kept_client_run(const std::string& sql, double timeout, bool checker) const {
  RawResult result = client(checker).run(sql, timeout);
  // A kept client whose connection the server closed while it waited (wait_timeout) fails at
  // the run's first statement, before any of the run has run: a new client runs it whole.
  return connection_lost_at_start(result.err) ? client(checker).run(sql, timeout) : result;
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

RawResult RootSession::in_database(const std::string& database, const std::string& sql) const {
  // The kept client's session keeps the database as its default after the run; root's own
  // statements name the database of every table they read.
  if (keeps_client_) return kept_client_run(opening() + "USE " + sql_name(database) + ";\n" + sql, 600);
  std::vector<std::string> argv = root_argv(database);
  argv.push_back("--comments");
  return run_raw(argv, opening() + sql, mysql_env(panel_), 600);
}

RawResult RootSession::run_definition(const std::string& database, const std::string& before,
                                      const std::string& definition, const std::string& sql_mode,
                                      const std::string& collation) const {
  // The hexadecimal literal is a binary string, taken in the client's character set (utf8mb4,
  // the one the definition was read in); the statements around it hold no text of the dump.
  return in_database(database, "SET @hx_definition=" + hex_literal(definition) + ";\n" + before +
                                   "SET SESSION collation_connection=" + sql_string(collation) +
                                   ", sql_mode=" + sql_string(sql_mode) +
                                   ";\nPREPARE hx_definition FROM @hx_definition;\nEXECUTE hx_definition;\n"
                                   "DEALLOCATE PREPARE hx_definition;\nSET @hx_definition=NULL;\n");
}

RawResult RootSession::run_program(const std::string& database, const std::string& drop, const std::string& definition,
                                   const std::string& sql_mode, const std::string& collation) const {
  std::string session = "SET SESSION collation_connection=" + sql_string(collation) + ", sql_mode=" + sql_string(sql_mode);
  std::string check = "USE " + sql_name(database) + ";\nSET @hx_definition=" + hex_literal(definition) + ";\n" +
                      session + ";\nPREPARE hx_definition FROM @hx_definition;\n";
  RawResult parsed;
  if (keeps_client_) {
    // The expected answer is an error, which would end the kept client: a second client of root's,
    // which reads on after a failed statement, asks. Its runs hold nothing that changes the
    // server, and a definition is never executed there.
    parsed = kept_client_run(opening() + check, 600, true);
    if (parsed.code == 0) parsed.code = error_lines(parsed.err) == 1 ? 1 : 0;
  } else {
    std::vector<std::string> argv = root_argv(database);
    parsed = run_raw(argv, opening() + check, mysql_env(panel_), 600);
  }
  if (parsed.code == 0 || parsed.err.find("ERROR 1295 ") == std::string::npos)
    return {parsed.code == 0 ? 1 : parsed.code, "", "the server does not read the definition as one statement: " +
                                                         parsed.err};
  // The client keeps no more than 15 bytes of a delimiter.
  std::string end = "$" + random_hex(13) + "$";
  ClientReading reading = client_reading(definition, sql_mode);
  if (!reading.as_text || definition.find(end) != std::string::npos)
    return {1, "", "the definition holds what the mysql client would read as its own command"};
  // The kept client reads on after the run: it takes the definition only where its reader ends
  // it at the delimiter that follows, else one client of its own reads it to its input's end.
  if (reading.ends_outside)
    return in_database(database, drop + ";\n" + session + ";\nDELIMITER " + end + "\n" + definition + "\n" + end +
                                     "\nDELIMITER ;\n");
  // Root's own statements of the opening end in ";" and a line feed, and hold no other.
  std::string sql = opening();
  for (size_t at = sql.find(";\n"); at != std::string::npos; at = sql.find(";\n", at + end.size() + 1))
    sql.replace(at, 1, end);
  sql += drop + end + "\n" + session + end + "\n" + definition + "\n" + end + "\n";
  std::vector<std::string> argv = root_argv(database);
  argv.push_back("--comments");
  argv.push_back("--delimiter=" + end);
  return run_raw(argv, sql, mysql_env(panel_), 600);
}

}  // namespace hx::import
