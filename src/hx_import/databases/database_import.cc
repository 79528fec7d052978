// The database import. The dump is loaded by an account that holds this one database and nothing
// else, so that the server itself keeps a crafted dump inside it: the database's own user, where
// this job made it for this database alone, and otherwise an account of its own, whose views,
// triggers, routines and events root then gives to the database's own user.
#include "hx_import/databases/database_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/idle_limit.h"
#include "base/mysql_batch.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/regex.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "hx_import/databases/binlog_trust.h"
#include "hx_import/databases/collations.h"
#include "hx_import/databases/database_default.h"
#include "hx_import/databases/dump_stream.h"
#include "hx_import/databases/half_loaded.h"
#include "hx_import/existing_names.h"
#include "hx_import/importer.h"
#include "hx_import/databases/loader_account.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/mysql_users.h"
#include "hx_import/databases/object_owners.h"
#include "hx_import/databases/own_loader.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"
#include "hx_import/databases/root_session.h"
#include "hx_import/value_text.h"

namespace hx::import {
namespace {

bool in_list(const json& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const auto& item : list)
    if (item == name) return true;
  return false;
}

void remove_from(Importer& importer, const char* key, const std::string& name) {
  unlist(importer.progress, key, name);
  importer.save_progress();
}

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

std::string table_count(const RootSession& root, const std::string& name) {
  return strip(root.run("select count(*) from information_schema.tables where table_schema='" + name + "'").out);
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

json site_id(Importer& importer, const std::string& site) {
  if (importer.site_ids.contains(site) && python_truth(importer.site_ids[site])) return importer.site_ids[site];
  json id = importer.panel->field("sites", "name=?", site, "id");
  if (python_truth(id)) return id;
  return 0;
}

std::string local_time() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %X", &parts);
  return text;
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

using UserHosts = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Grants `users` the database; `whose` names them in the error.
void grant(const RootSession& root, const std::string& database, const UserHosts& users, const std::string& whose) {
  if (users.empty()) return;
  std::string sql;
  for (const auto& [user, hosts] : users)
    for (const std::string& host : hosts)
      sql += "GRANT ALL PRIVILEGES ON " + grant_database(database) + ".* TO " + sql_string(user) + "@" +
             sql_string(host) + ";\n";
  CommandResult granted = root.run(sql + "FLUSH PRIVILEGES");
  if (granted.code != 0)
    throw Error("the " + whose + " could not be granted database " + database + ": " + strip(granted.err));
}

// Grants the shared users the loaded database.
void grant_shared(Importer& importer, const RootSession& root, const std::string& database, const UserHosts& shared) {
  grant(root, database, shared, "shared MySQL users");
  for (const auto& entry : shared)
    importer.L("MySQL user " + entry.first + ", shared with the databases it already holds here, was granted " +
               database + " once it had loaded");
}

// The longest database name that both servers take.
constexpr size_t DATABASE_NAME_LIMIT = 64;

// The users that the manifest gives `database`.
std::vector<std::string> manifest_users(const Importer& importer, const std::string& database) {
  std::vector<std::string> names;
  if (!importer.m.contains("db_users") || !importer.m["db_users"].is_array()) return names;
  for (const json& u : importer.m["db_users"])
    if (u.is_object() && u.contains("dbs") && in_list(u["dbs"], database) && u.contains("user") && u["user"].is_string())
      names.push_back(u["user"].get<std::string>());
  return names;
}

// What the failure of a database that loaded in part leaves, for its error: the tables kept
// and the users that cannot reach them; nothing where no table loaded.
std::string half_loaded_note(Importer& importer, const RootSession& root, const std::string& database) {
  std::string tables;
  try {
    tables = table_count(root, database);
  } catch (const std::exception&) {
  }
  // Where nothing loaded, the failure's own text says all.
  if (tables.empty() || tables == "0") return "";
  std::vector<std::string> users = manifest_users(importer, database);
  std::string note = "; " + (tables == "1" ? std::string("its 1 loaded table is") : "its " + tables + " loaded tables are") +
                     " kept for the next attempt";
  if (!users.empty()) note += ", and " + join(users, ", ") + " cannot reach " + (tables == "1" ? "it" : "them") + " until it completes";
  return note;
}

void import_database(Importer& importer, const json& d, const std::string& name, const RootSession& root,
                     AfterDatabase& end_holds);

}  // namespace

void do_databases(Importer& importer, const json& d) {
  if (access(MYSQL.c_str(), F_OK) != 0) throw Error("MySQL is not installed in aaPanel");
  std::string name = python_str(require(d, "name"));
  // A name that begins with "-" would be an option to a client that is handed it bare.
  static const Regex pattern(R"([A-Za-z0-9_$][A-Za-z0-9_\-$]*)");
  if (!require(d, "name").is_string() || !pattern.full_match(name)) throw Error("unsupported database name");

  if (name.size() > DATABASE_NAME_LIMIT)
    throw Error("its name is longer than the " + std::to_string(DATABASE_NAME_LIMIT) + " characters that a database "
                "name may have here");

  RootSession root(importer);
  Loader::drop_leftovers(importer, root);
  // Before any user gets its password back: a database that an earlier attempt left
  // half-loaded stays out of its users' reach until an attempt completes it.
  withdraw_half_loaded(root, importer.progress, name);
  own_users(importer).sweep(root);
  settle_binlog_trust(importer, root);
  AfterDatabase end_holds{importer, root, name};
  try {
    import_database(importer, d, name, root, end_holds);
  } catch (const std::exception& e) {
    if (!in_list(importer.progress["created_dbs"], name)) throw;
    // Created and not completed: its users lose what they were granted on it before the held
    // ones get their passwords back (end_holds, after this).
    try {
      withdraw_half_loaded(root, importer.progress);
    } catch (const Error& withdrawn) {
      importer.L(std::string(withdrawn.what()), "warn");
    }
    // A source that this server cannot hold apart: none of it is kept, an attempt again fails alike.
    if (dynamic_cast<const NameCaseError*>(&e)) {
      drop_incomplete_copy(root, name);
      remove_from(importer, "created_dbs", name);
      throw;
    }
    if (dynamic_cast<const Error*>(&e)) throw Error(std::string(e.what()) + half_loaded_note(importer, root, name));
    throw;
  }
}

namespace {

void import_database(Importer& importer, const json& d, const std::string& name, const RootSession& root,
                     AfterDatabase& end_holds) {
  bool ours = in_list(importer.progress["created_dbs"], name);
  if (ours) {
    drop_incomplete_copy(root, name);
    importer.L(database_outcome(name, true, "", true).why);
  }
  // Whether the schema exists without tables is left to the CREATE below to find.
  std::string tables = table_count(root, name);
  ExistingOutcome existing = database_outcome(name, ours, tables, false);
  if (existing.outcome == "skip") {
    skip_item(importer, existing.why);
    return;
  }

  // The source's default, or the reason this server cannot take it, before anything exists.
  DatabaseDefault made_with = database_default(d, root, own_users(importer).server(root));
  // Only a database that this job created is ever dropped on a later attempt: it is recorded
  // once the server has created it, and one that exists already is not taken over.
  CommandResult created = root.run("CREATE DATABASE `" + name + "`" + made_with.clause() +
                                   "; SELECT @@GLOBAL.sql_mode, VERSION(), @@datadir, @@tmpdir, "
                                   "@@lower_case_table_names");
  if (created.code != 0) {
    if (ours) remove_from(importer, "created_dbs", name);
    if (created.err.find("1007") != std::string::npos)
      throw Error(database_taken(name));
    throw Error("cannot create database " + name + ": " + strip(created.err));
  }
  if (!ours) importer.progress["created_dbs"].push_back(name);
  note_job_database(importer, name);
  importer.save_progress();
  if (!made_with.note.empty())
    importer.L("Database " + name + ": " + made_with.note, made_with.warning ? "warn" : "info");

  std::vector<std::string> users;
  std::string definer_user, definer_host;
  const json none = json::array();
  const json& db_users = importer.m.contains("db_users") && importer.m["db_users"].is_array() ? importer.m["db_users"] : none;
  // A user that exists already with the source's hash (an earlier batch of the account, another
  // job) serves a live site: it keeps its password, and gets this database once it has loaded.
  UserHosts shared;
  // The users that this job made get the database once it has loaded whole, but for the one
  // that loads it itself, which the import holds meanwhile.
  UserHosts after_load;
  for (const json& u : db_users) {
    if (!u.is_object() || !u.contains("dbs") || !in_list(u["dbs"], name)) continue;
    std::vector<std::string> hosts = ensure_user(importer, u, true, name, &root);
    std::string user = python_str(require(u, "user"));
    if (!hosts.empty() && !user_created_by_job(importer, user))
      shared.emplace_back(user, hosts);
    else if (!hosts.empty())
      after_load.emplace_back(user, hosts);
    if (hosts.empty()) continue;
    users.push_back(user);
    if (definer_user.empty()) {
      definer_user = user;
      definer_host = hosts[0];
    }
  }
  if (definer_host == "localhost" && user_created_by_job(importer, definer_user) &&
      own_users(importer).password(definer_user)) {
    for (auto at = after_load.begin(); at != after_load.end(); ++at)
      if (at->first == definer_user) {
        grant(root, name, {*at}, "MySQL user that loads it");
        after_load.erase(at);
        break;
      }
  }
  importer.L("Database " + name + ": importing (" + field_text(d, "size_mb", "?") + " MB) ...");

  const json& dump_source = require(d, "dump");
  bool local = text_or(dump_source, "mode") == "local";
  std::vector<std::vector<std::string>> settings = batch_rows(created.out);
  std::optional<ServerVersion> version =
      settings.size() == 1 && settings[0].size() == 5 ? server_version(settings[0][1]) : std::nullopt;
  if (!version) throw Error("cannot read the version of this MySQL server: " + strip(created.out));
  version->lower_case_names = std::atoi(settings[0][4].c_str());
  std::string open_text = opening(settings[0][0], *version);
  StreamOutcome outcome;
  std::exception_ptr owners_failed;
  std::vector<std::string> refused_programs;
  BinlogTrust trust(importer, root, name);
  auto load = [&](const ServerVersion& server) {
    owners_failed = nullptr;
    refused_programs.clear();
    // The database's own user loads the dump where this job made it for this database alone; the
    // server then records it as the owner of all the dump defines. Otherwise a loader account of
    // its own does, and root gives what it defined to the user afterwards.
    std::unique_ptr<OwnLoader> own =
        definer_host == "localhost" ? OwnLoader::start(importer, root, name, definer_user) : nullptr;
    std::optional<Loader> loader;
    if (!own) loader.emplace(importer, root, name);
    const std::string& load_user = own ? own->user() : loader->user();
    // What the dump defines is the loader's own until root gives it to the database's user.
    DumpFilter filter(definer_user.empty() ? "" : load_user, "localhost", server);
    if (own) filter.define_as_current_user();
    if (server.lower_case_names != 0) filter.keep_names_apart(name);
    // The filter runs within the dump's stream, without the host's lock.
    filter.on_program([&] { importer.locked([&] { trust.allow(); }); });
    FileCloser file;
    if (local) file.fd = open_dump_file(python_str(require(dump_source, "file")));

    std::vector<std::string> argv = {MYSQL, "-u" + load_user, "--default-character-set=utf8mb4",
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
    argv.push_back("--database=" + name);
    StartOptions options;
    options.env = {{"MYSQL_PWD", own ? own->password() : loader->password()}};
    options.stdin_pipe = true;
    // The session's number; what the dump's own queries print after it is discarded.
    options.stdout_pipe = true;
    options.stderr_pipe = true;
    std::unique_ptr<Process> client = runner().start(argv, options);
    Stopper stop_client{client.get()};

    std::unique_ptr<Process> dump;
    Stopper stop_dump;
    if (!local) {
      if (!importer.remote)
        throw Error("the dump of " + name + " is on the source server, but this import has no connection to it");
      // A MySQL source with GTIDs on writes its GTID state into the dump unless told not to, by
      // an option that only MySQL's mysqldump has; its --help says whether this one does.
      dump = importer.remote->popen(
          "gtid=; case $(mysqldump --help 2>/dev/null) in *--set-gtid-purged*) gtid=--set-gtid-purged=OFF;; esac; "
          "MYSQL_PWD=$(cat /etc/psa/.psa.shadow) mysqldump -uadmin $gtid --single-transaction --quick --routines "
          "--triggers --events --default-character-set=utf8mb4 -- " +
          shell_quote(python_str(require(dump_source, "db"))));
      stop_dump.process = dump.get();
    }
    std::exception_ptr stream_failed;
    try {
      // The floor of free space holds on the data directory and on each temporary directory
      // (a list, ':' between them), where the server sorts and builds tables and indexes.
      std::vector<std::string> disks = {settings[0][2]};
      for (const std::string& dir : pystr::split_at(settings[0][3], ':'))
        if (!dir.empty()) disks.push_back(dir);
      outcome = stream_dump(importer, local ? file.fd : dump->stdout_fd(), *client, dump.get(), filter, open_text,
                            *version, disks, DUMP_EXIT_WAIT);
    } catch (...) {
      stream_failed = std::current_exception();
    }
    stop_client.process = nullptr;
    stop_dump.process = nullptr;
    // Also after a failed load: nothing that the loader defined may keep it as its owner.
    try {
      give_objects(root, name, own ? definer_user + "@" + definer_host : loader->definer(), definer_user, definer_host,
                   server.prepares_programs());
    } catch (const Error&) {
      owners_failed = std::current_exception();
    }
    if (stream_failed) std::rethrow_exception(stream_failed);
    if (outcome.client_code != 0 && client_error_is(outcome.client_err, "1419"))
      refused_programs = missing_programs(root, name, filter.defined_programs());
    std::string count = "select count(*) from information_schema.tables where table_schema='" + name + "'";
    tables = strip(own ? root.run(count).out : loader->drop_then(count));
  };
  size_t merging_before = symbol_merging_rewrites();
  load(*version);
  if (outcome.client_code != 0 && client_error_is(outcome.client_err, "1062") &&
      symbol_merging_rewrites() > merging_before) {
    // The target's collation makes equal symbols that the source keeps apart (circled Hangul
    // with their syllables), so a unique key refused a row that the source held: loaded again
    // with collations that keep all of it apart.
    importer.L("Database " + name + ": a unique key refused a row that the source holds, as this server's collation "
                   "makes equal symbols that the source keeps apart; loading it again with collations that keep them "
                   "apart, so its look-ups become case- and accent-sensitive", "warn");
    drop_incomplete_copy(root, name);
    CommandResult again = root.run("CREATE DATABASE `" + name + "`" + made_with.clause());
    if (again.code != 0) throw Error("cannot create database " + name + ": " + strip(again.err));
    ServerVersion strict = *version;
    strict.strict_collations = true;
    load(strict);
  }
  trust.end();

  if (outcome.client_code != 0 && client_error_is(outcome.client_err, "1419"))
    throw Error("binary logging on this server refuses triggers and functions to an account without SUPER, so " +
                (refused_programs.empty() ? std::string("one of them") : join(refused_programs, ", ")) +
                " and what follows in the dump could not be loaded (what loaded is kept); set "
                "log_bin_trust_function_creators=1 on this server and run the import again");
  if (outcome.client_code != 0) throw Error("import error: " + tail(strip(outcome.client_err), 500));
  if (outcome.dump_judged && outcome.dump_code != 0)
    throw Error("dump on the source failed (" + std::to_string(outcome.dump_code) + "): " +
                tail(strip(outcome.dump_err), 300));
  if (owners_failed) std::rethrow_exception(owners_failed);
  if (outcome.dump_stopped)
    importer.L("Database " + name + ": the dump on the source did not end after its output, stopped", "warn");

  grant(root, name, after_load, "MySQL users");
  end_holds.finish();
  grant_shared(importer, root, name, shared);

  if (importer.panel->count("databases", "name=?", name) == 0) {
    std::string owner = users.empty() ? "root" : users[0];
    json added = importer.panel->add("databases", "pid,name,username,password,accept,ps,addtime,db_type,sid,type",
                        json::array({site_id(importer, python_str(require(d, "site"))), name, owner, "", "127.0.0.1",
                                     "Imported from " + python_str(require(importer.m, "source")), local_time(), 0, 0,
                                     "MySQL"}));
    // aaPanel answers a failed insert with its error text instead of the new row's id.
    if (!added.is_number_integer())
      throw Error("aaPanel's databases table could not be written: " + python_str(added));
  }
  remove_from(importer, "created_dbs", name);
  json listed = json::array();
  for (const auto& user : users) listed.push_back(user);
  json item = {{"name", name}, {"tables", tables}, {"users", listed}};

  std::vector<std::string> shared_names;
  for (const auto& entry : shared) shared_names.push_back(entry.first);
  if (!shared.empty()) item["shared_users"] = shared_names;
  importer.report["databases"].push_back(item);
  importer.L("Database " + name + " imported (" + tables + " tables, users: " + (users.empty() ? "-" : join(users, ", ")) +
                 (shared.empty() ? "" : "; shared users: " + join(shared_names, ", ")) + ")",
             "ok");
}

}  // namespace

}  // namespace hx::import
