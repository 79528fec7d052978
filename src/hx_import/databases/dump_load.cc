// One load of a database's dump: the client started as the account that the users' life chose,
// the dump read from the archive or streamed from the source through the filter into it.
#include "hx_import/databases/dump_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/idle_limit.h"
#include "base/mysql_batch.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/regex.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "hx_import/databases/collations.h"
#include "hx_import/databases/database_import.h"
#include "hx_import/databases/dump_stream.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/root_session.h"
#include "hx_import/importer.h"
#include "hx_import/record.h"
#include "hx_import/value_text.h"

namespace hx::import {
namespace {

std::string tail(const std::string& text, size_t count) {
  // The last `count` characters, not bytes.
  size_t at = text.size(), taken = 0;
  while (at > 0 && taken < count) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    ++taken;
  }
  return text.substr(at);
}

// The loader's session: first its number, which root's watch needs before the dump's first byte;
// the client's character set whatever the server's handshake did, the server's own time limit on
// every statement as a first line (root's watch holds the bound), and without the sql_mode words
// under which the server would read quotes and backslashes otherwise than the filter starts out
// reading them, when the server's own setting has them.
std::string opening(const std::string& global_modes, const ServerVersion& server) {
  std::string text = "SELECT CONNECTION_ID();\n" + std::string(DUMP_OPENING);
  // MariaDB counts in seconds, MySQL in milliseconds (and only for SELECT).
  if (server.mariadb)
    text += "SET SESSION max_statement_time=" + std::to_string(statement_limit()) + ";\n";
  else
    text += "SET SESSION max_execution_time=" + std::to_string(statement_limit() * 1000LL) + ";\n";
  std::vector<std::string> kept;
  bool changed = false;
  std::string word;
  for (char c : strip(global_modes) + ",") {
    if (c != ',') {
      word += c;
      continue;
    }
    static const Regex plain("[A-Za-z0-9_]+");
    if (!sql_mode_word_fits(word))
      changed = true;
    else if (plain.full_match(word))
      kept.push_back(word);
    word.clear();
  }
  text += utf8mb4_session(changed ? sql_string(join(kept, ",")) : "@@SESSION.sql_mode");
  // One line, so that the client's line numbers in its errors stay the dump's plus one.
  for (char& c : text)
    if (c == '\n') c = ' ';
  text.back() = '\n';
  return text;
}

// The client's own report of the error that ended it: its first line that starts "ERROR "
// (the client stops at its first error, and shows no statement before it; what the server's
// message quotes of the dump follows it).
bool client_error_is(const std::string& err, const std::string& code) {
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    std::string_view line = std::string_view(err).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (starts_with(line, "ERROR "))
      return starts_with(line, "ERROR " + code + " (") && line.find(") at line ") != std::string_view::npos;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// Closes a descriptor the dump was read from.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

int open_dump_file(const std::string& path) {
  // The file comes from an unpacked archive: a link there must not lead out of it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) raise_errno(path);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("the dump " + path + " is not a regular file");
  }
  return fd;
}

// Stops a started program on the way out of an error.
struct Stopper {
  Process* process = nullptr;
  ~Stopper() {
    if (!process) return;
    try {
      process->close_stdin();
      process->kill();
      process->wait();
    } catch (...) {
    }
  }
};

// Of the triggers and functions that the filter passed on ("trigger name"), those that the
// server does not hold.
std::vector<std::string> missing_programs(const RootSession& root, const std::string& database,
                                          const std::vector<std::string>& passed) {
  RawResult held = root.query_raw(
      "SELECT CONCAT('trigger ', TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=" +
      sql_string(database) + " UNION ALL SELECT CONCAT('function ', ROUTINE_NAME) FROM information_schema.ROUTINES "
      "WHERE ROUTINE_TYPE='FUNCTION' AND ROUTINE_SCHEMA=" + sql_string(database) + ";\n");
  std::vector<std::string> there;
  for (const auto& row : batch_rows(held.out))
    if (!row.empty()) there.push_back(row[0]);
  std::vector<std::string> missing;
  for (const std::string& program : passed) {
    bool found = false;
    for (const std::string& name : there) found = found || to_lower_ascii(name) == to_lower_ascii(program);
    if (!found) missing.push_back(program);
  }
  return missing;
}

}  // namespace

// The copy that an earlier attempt left: a failed or hung DROP leaves part of it, which must not
// then count as imported.
void drop_incomplete_copy(const RootSession& root, const std::string& name) {
  CommandResult dropped;
  try {
    dropped = root.run("DROP DATABASE IF EXISTS `" + name + "`");
  } catch (const TimeoutError&) {
    throw Error("the incomplete copy of database " + name + " from the previous run could not be removed: the "
                "server did not answer within 600 seconds");
  }
  if (dropped.code != 0)
    throw Error("the incomplete copy of database " + name + " from the previous run could not be removed: " +
                strip(dropped.err));
}

DumpLoad::DumpLoad(Importer& importer, const json& d, const std::string& name, const RootSession& root,
                   std::string create_clause, const std::string& settings_out)
    : importer_(importer), d_(d), name_(name), root_(root), create_clause_(std::move(create_clause)),
      trust_(importer, root, name) {
  std::vector<std::vector<std::string>> settings = batch_rows(settings_out);
  std::optional<ServerVersion> version =
      settings.size() == 1 && settings[0].size() == 5 ? server_version(settings[0][1]) : std::nullopt;
  if (!version) throw Error("cannot read the version of this MySQL server: " + strip(settings_out));
  version->lower_case_names = std::atoi(settings[0][4].c_str());
  server_ = *version;
  opening_ = opening(settings[0][0], server_);
  // The floor of free space holds on the data directory and on each temporary directory (a list,
  // ':' between them), where the server sorts and builds tables and indexes.
  disks_ = {settings[0][2]};
  for (const std::string& dir : pystr::split_at(settings[0][3], ':'))
    if (!dir.empty()) disks_.push_back(dir);
  // What the collation map has rewritten so far: a load's own rewrites are what it adds.
  merging_before_ = symbol_merging_rewrites();
}

void DumpLoad::load(const std::string& user, const std::string& password, bool own, bool definer) {
  if (!logged_) importer_.L("Database " + name_ + ": importing (" + field_text(d_, "size_mb", "?") + " MB) ...");
  logged_ = true;
  refused_programs_.clear();
  const json& dump_source = require(d_, "dump");
  bool local = text_or(dump_source, "mode") == "local";
  // What the dump defines is the loader's own until root gives it to the database's user.
  DumpFilter filter(definer ? user : "", "localhost", server_);
  if (own) filter.define_as_current_user();
  if (server_.lower_case_names != 0) filter.keep_names_apart(name_);
  // The filter runs within the dump's stream, without the host's lock.
  filter.on_program([&] { importer_.locked([&] { trust_.allow(); }); });
  FileCloser file;
  if (local) file.fd = open_dump_file(python_str(require(dump_source, "file")));

  std::vector<std::string> argv = {MYSQL, "-u" + user, "--default-character-set=utf8mb4",
                                    "--max_allowed_packet=1G", "--binary-mode", "--local-infile=0",
                                    // A connection that root's watch ended stays ended; the
                                    // session's number comes out at once, not at the client's end.
                                    "--skip-reconnect", "--unbuffered", "--skip-column-names",
                                    // MariaDB's client strips comments by default, and a stored
                                    // program's body would lose its own.
                                    "--comments"};
  for (const std::string& option : client_commands_off()) argv.push_back(option);
  // MariaDB's client shows the failed statement before its error line; a dump's text there
  // could pass for the client's own error.
  if (client_offers("--print-query-on-error")) argv.push_back("--skip-print-query-on-error");
  argv.push_back("--database=" + name_);
  StartOptions options;
  options.env = {{"MYSQL_PWD", password}};
  options.stdin_pipe = true;
  // The session's number; what the dump's own queries print after it is discarded.
  options.stdout_pipe = true;
  options.stderr_pipe = true;
  std::unique_ptr<Process> client = runner().start(argv, options);
  Stopper stop_client{client.get()};

  std::unique_ptr<Process> dump;
  Stopper stop_dump;
  if (!local) {
    if (!importer_.remote)
      throw Error("the dump of " + name_ + " is on the source server, but this import has no connection to it");
    // A MySQL source with GTIDs on writes its GTID state into the dump unless told not to, by
    // an option that only MySQL's mysqldump has; its --help says whether this one does.
    dump = importer_.remote->popen(
        "gtid=; case $(mysqldump --help 2>/dev/null) in *--set-gtid-purged*) gtid=--set-gtid-purged=OFF;; esac; "
        "MYSQL_PWD=$(cat /etc/psa/.psa.shadow) mysqldump -uadmin $gtid --single-transaction --quick --routines "
        "--triggers --events --default-character-set=utf8mb4 -- " +
        shell_quote(python_str(require(dump_source, "db"))));
    stop_dump.process = dump.get();
  }
  std::exception_ptr stream_failed;
  try {
    outcome_ = stream_dump(importer_, local ? file.fd : dump->stdout_fd(), *client, dump.get(), filter, opening_,
                           server_, disks_, DUMP_EXIT_WAIT);
  } catch (...) {
    stream_failed = std::current_exception();
  }
  stop_client.process = nullptr;
  stop_dump.process = nullptr;
  if (stream_failed) std::rethrow_exception(stream_failed);
  defined_programs_ = filter.defined_programs();
}

bool DumpLoad::load_again() {
  if (outcome_.client_code != 0 && client_error_is(outcome_.client_err, "1419"))
    refused_programs_ = missing_programs(root_, name_, defined_programs_);
  // The target's collation makes equal symbols that the source keeps apart (circled Hangul
  // with their syllables), so a unique key refused a row that the source held: loaded again
  // with collations that keep all of it apart.
  return !server_.strict_collations && outcome_.client_code != 0 && client_error_is(outcome_.client_err, "1062") &&
         symbol_merging_rewrites() > merging_before_;
}

void DumpLoad::reload() {
  importer_.L("Database " + name_ + ": a unique key refused a row that the source holds, as this server's "
                  "collation makes equal symbols that the source keeps apart; loading it again with collations that "
                  "keep them apart, so its look-ups become case- and accent-sensitive", "warn");
  drop_incomplete_copy(root_, name_);
  CommandResult again = root_.run("CREATE DATABASE `" + name_ + "`" + create_clause_);
  if (again.code != 0) throw Error("cannot create database " + name_ + ": " + strip(again.err));
  server_.strict_collations = true;
}

void DumpLoad::judge(const std::exception_ptr& owners_failed) {
  trust_.end();
  if (outcome_.client_code != 0 && client_error_is(outcome_.client_err, "1419"))
    throw Error("binary logging on this server refuses triggers and functions to an account without SUPER, so " +
                (refused_programs_.empty() ? std::string("one of them") : join(refused_programs_, ", ")) +
                " and what follows in the dump could not be loaded (what loaded is kept); set "
                "log_bin_trust_function_creators=1 on this server and run the import again");
  if (outcome_.client_code != 0) throw Error("import error: " + tail(strip(outcome_.client_err), 500));
  if (outcome_.dump_judged && outcome_.dump_code != 0)
    throw Error("dump on the source failed (" + std::to_string(outcome_.dump_code) + "): " +
                tail(strip(outcome_.dump_err), 300));
  if (owners_failed) std::rethrow_exception(owners_failed);
  if (outcome_.dump_stopped)
    importer_.L("Database " + name_ + ": the dump on the source did not end after its output, stopped", "warn");
}

}  // namespace hx::import
