// The MySQL accounts of an import: the users of the imported databases through the items of their
// databases (settle_earlier_attempts and load_for_users, the first functions below the helpers,
// take each step in its order; the steps follow them), the records they keep in the job's
// progress, the loader accounts, the stored hashes and the passwords drawn to the server's
// policy. Each record of the progress list of own loads names the user and the hash (plugin and
// hexadecimal bytes) that its accounts get back; it is written before the password changes and
// removed once the hash is back.
#include "hx_import/databases/mysql_users.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/mysql_batch.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/random.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_common/job_store.h"
#include "hx_common/paths.h"
#include "hx_import/databases/binlog_trust.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/object_owners.h"
#include "hx_import/databases/root_session.h"
#include "hx_import/importer.h"
#include "hx_import/new_passwords.h"
#include "hx_import/passwords.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"

namespace hx::import {
namespace {

bool reserved(const std::string& name) {
  for (const char* account : {"root", "mysql.sys", "mysql.session", "mysql.infoschema", "mariadb.sys",
                              "debian-sys-maint"})
    if (name == account) return true;
  return starts_with(name, "mysql.");
}

// A source hash that this import can hand to the server as it is, with the plugin that made it.
struct SourceHash : StoredHash {
  bool same_as(const std::string& stored) const {
    return plugin == "mysql_native_password" ? to_lower_ascii(stored) == to_lower_ascii(bytes) : stored == bytes;
  }
};

// Anything but these forms is not put in a statement at all.
std::optional<SourceHash> source_hash(const std::string& hash) {
  if (!hash.empty() && well_formed({"mysql_native_password", hash})) return SourceHash{{"mysql_native_password", hash}};
  if (well_formed({"caching_sha2_password", hash})) return SourceHash{{"caching_sha2_password", hash}};
  if (hash.size() > 2 && (starts_with(hash, "0x") || starts_with(hash, "0X"))) {
    std::optional<std::string> bytes = from_hex(hash.substr(2));
    if (bytes && well_formed({"caching_sha2_password", *bytes})) return SourceHash{{"caching_sha2_password", *bytes}};
  }
  return std::nullopt;
}

// The authentication plugins that this server has active.
std::set<std::string> active_plugins(const RootSession& root) {
  CommandResult found = root.run(
      "SELECT PLUGIN_NAME FROM information_schema.PLUGINS WHERE PLUGIN_TYPE='AUTHENTICATION' AND PLUGIN_STATUS='ACTIVE'");
  std::set<std::string> names;
  for (const std::vector<std::string>& row : batch_rows(found.out))
    if (!row.empty()) names.insert(row[0]);
  return names;
}

std::string account(const std::string& user, const std::string& host) { return sql_string(user) + "@" + sql_string(host); }

// The accounts of `user` on this server: host and stored hash (its bytes), one per row.
std::vector<std::pair<std::string, std::string>> accounts(const RootSession& root, const std::string& user) {
  CommandResult found =
      root.run("SELECT Host, HEX(authentication_string) FROM mysql.user WHERE User=" + sql_string(user));
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::vector<std::string>& row : batch_rows(found.out)) {
    if (row.size() == 1 && row[0].empty()) continue;
    std::optional<std::string> stored = row.size() > 1 ? from_hex(row[1]) : std::nullopt;
    rows.emplace_back(std::move(row[0]), stored ? *stored : "");
  }
  return rows;
}

bool created_by_job(Importer& importer, const std::string& user) {
  if (!importer.progress.contains("created_users")) return false;
  for (const auto& name : importer.progress["created_users"])
    if (name == user) return true;
  return false;
}

// Users whose accounts this job created: on a later attempt they are this job's to grant. Saved
// before CREATE USER, so that a worker killed just after it leaves the user this job's.
void mark_created(Importer& importer, const std::string& user) {
  if (created_by_job(importer, user)) return;
  json& list = importer.progress["created_users"];
  if (!list.is_array()) list = json::array();
  list.push_back(user);
  importer.save_progress();
}

// After a failed CREATE USER: a user of which no account was made is not this job's.
void unmark_if_missing(Importer& importer, const RootSession& root, const std::string& user) {
  if (!accounts(root, user).empty()) return;
  unlist(importer.progress, "created_users", user);
  importer.save_progress();
}

// A name that this import does not make an account of: the empty one is the server's anonymous
// account (after which an existing user@'%' no longer logs in over the socket), and the loader
// accounts' form is dropped by the next import of any job.
std::optional<std::string> refused_name(const std::string& name) {
  if (name.empty()) return "an empty user name is the anonymous account of this server";
  if (loader_account_name(name)) return "the name has the form of the import's own loader accounts";
  return std::nullopt;
}

constexpr const char* OWN_LOADS = "mysql_own_loads";
constexpr const char* JOB_DATABASES = "mysql_job_dbs";

const json& records(const json& progress) {
  static const json none = json::array();
  return progress.is_object() && progress.contains(OWN_LOADS) && progress[OWN_LOADS].is_array() ? progress[OWN_LOADS]
                                                                                                 : none;
}

std::optional<StoredHash> record_hash(const json& record) {
  if (!record.is_object() || !record.contains("plugin") || !record["plugin"].is_string() || !record.contains("hash") ||
      !record["hash"].is_string())
    return std::nullopt;
  std::optional<std::string> bytes = from_hex(record["hash"].get<std::string>());
  if (!bytes) return std::nullopt;
  return StoredHash{record["plugin"].get<std::string>(), *bytes};
}

// What a put-back found: the hash given back, no account of the user, or the server's refusal.
struct PutBack {
  enum { Given, Missing, Refused } outcome;
  std::string reason;
};

std::string record_user(const json& record) {
  if (record.is_string()) return record.get<std::string>();
  return record.is_object() && record.contains("user") && record["user"].is_string() ? record["user"].get<std::string>()
                                                                                      : "";
}

void remove_record(json& progress, const std::string& user) {
  json kept = json::array();
  for (const json& record : records(progress))
    if (record_user(record) != user) kept.push_back(record);
  progress[OWN_LOADS] = std::move(kept);
}

std::string both_accounts(const std::string& user, const std::string& verb, const std::string& clause) {
  std::string sql;
  for (const std::string& host : MYSQL_HOSTS) sql += verb + sql_string(user) + "@" + sql_string(host) + clause + ";\n";
  return sql;
}

// The hosts of MYSQL_HOSTS at which `user` has an account; nothing when the server cannot be asked.
std::optional<std::vector<std::string>> existing_hosts(const RootSession& root, const std::string& user) {
  CommandResult found = root.run("SELECT Host FROM mysql.user WHERE User=" + sql_string(user));
  if (found.code != 0) return std::nullopt;
  std::vector<std::string> hosts;
  for (const std::string& host : MYSQL_HOSTS)
    for (const auto& row : batch_rows(found.out))
      if (!row.empty() && row[0] == host) hosts.push_back(host);
  return hosts;
}

bool same_hash(const StoredHash& stored, const StoredHash& wanted) {
  if (stored.plugin != wanted.plugin) return false;
  return wanted.plugin == "mysql_native_password" ? to_lower_ascii(stored.bytes) == to_lower_ascii(wanted.bytes)
                                                  : stored.bytes == wanted.bytes;
}

// Gives the accounts of `user` the hash again, then reads them back: MariaDB answers some
// refusals with a warning and exit code 0.
PutBack set_hash(const RootSession& root, const ServerVersion& server, const std::string& user, const StoredHash& hash) {
  std::optional<std::vector<std::string>> hosts = existing_hosts(root, user);
  if (!hosts) return {PutBack::Refused, "its accounts could not be read"};
  if (hosts->empty()) return {PutBack::Missing, ""};
  if (!well_formed(hash)) return {PutBack::Refused, "its recorded hash is not one that the server takes"};
  std::optional<std::string> clause = hash_clause(hash, server);
  if (!clause) return {PutBack::Refused, "this server has no form in which to take its hash"};
  std::string sql;
  for (const std::string& host : *hosts) sql += "ALTER USER " + sql_string(user) + "@" + sql_string(host) + *clause + ";\n";
  CommandResult set = root.run(sql, true);
  if (set.code != 0)
    return {PutBack::Refused, client_error_lines(without_secret(without_secret(set.err, hash.bytes), hex_literal(hash.bytes)))};
  for (const std::string& host : *hosts) {
    std::optional<StoredHash> now = stored_hash(root, user, host);
    if (!now || !same_hash(*now, hash)) return {PutBack::Refused, "the server did not take its hash"};
  }
  return {PutBack::Given, ""};
}

// Gives the existing accounts of `user` the password `password`; the refusal's text, if any.
std::optional<std::string> set_password(const RootSession& root, const std::string& user, const std::string& password) {
  std::optional<std::vector<std::string>> hosts = existing_hosts(root, user);
  if (!hosts) return std::string("its accounts could not be read");
  std::string sql;
  for (const std::string& host : *hosts)
    sql += "ALTER USER " + sql_string(user) + "@" + sql_string(host) + " IDENTIFIED BY " + sql_string(password) + ";\n";
  if (sql.empty()) return std::nullopt;
  CommandResult set = root.run(sql, true);
  if (set.code != 0) return password_refusal(root, set.err, password);
  return std::nullopt;
}

// The file beside the jobs folder that keeps the hashes which a deleted job could not give back.
const std::string& kept_hashes_path() {
  static const std::string path = common::WORK + "/mysql_kept_hashes.json";
  return path;
}

void keep_hash(const std::string& jid, const json& record, const std::string& reason) {
  FileLock lock(kept_hashes_path());
  std::optional<json> kept = read_json_file(kept_hashes_path());
  if (!kept || !kept->is_array()) kept = json::array();
  auto field = [&](const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
  };
  kept->push_back({{"job", jid}, {"user", record_user(record)}, {"plugin", field("plugin")}, {"hash", field("hash")},
                   {"reason", reason}});
  write_json_file(kept_hashes_path(), *kept, true);
}

// Puts back the records of another job's progress file, under that job's worker lock. With a
// `reporter` (another job's import) a refusal is a warning and the record stays; without one (the
// job's deletion) every record goes, and the answer's lines tell what became of each one that
// was not given back.
std::vector<std::string> put_back_records(const RootSession& root, const std::string& jid, Importer* reporter) {
  std::string path = common::job_dir(jid) + "/progress.json";
  std::optional<json> progress = read_json_file(path);
  std::vector<std::string> lines;
  if (!progress) return lines;
  // Before any password goes back: the job's half-loaded databases stay out of its users' reach.
  std::vector<std::string> half = half_loaded(*progress);
  if (!half.empty()) {
    try {
      withdraw_half_loaded(root, *progress);
      if (!reporter)
        for (const std::string& database : half)
          lines.push_back("Database " + database + " did not load whole; it is left on this server as it is, and "
                          "no MySQL user of the job has a grant on it");
    } catch (const Error& e) {
      if (reporter)
        reporter->L("Job " + jid + ": " + e.what(), "warn");
      else
        lines.push_back("Databases " + join(half, ", ") + " did not load whole and are left on this server: " + e.what());
    }
  }
  if (records(*progress).empty()) return lines;
  // A server that does not answer refuses them all: the job is deleted all the same.
  std::optional<ServerVersion> server;
  std::string unanswered;
  try {
    server = this_server(root);
  } catch (const Error& e) {
    unanswered = e.what();
  }
  json left = records(*progress);
  for (const json& record : left) {
    std::string user = record_user(record);
    std::optional<StoredHash> hash = record_hash(record);
    PutBack done = !server ? PutBack{PutBack::Refused, unanswered}
                   : hash  ? set_hash(root, *server, user, *hash)
                           : PutBack{PutBack::Refused, "its record holds no hash that can be read"};
    if (done.outcome == PutBack::Refused && reporter) {
      reporter->L("MySQL user " + user + ", left by job " + jid + " with a password of its import's own: " + done.reason,
                  "warn");
      continue;
    }
    if (done.outcome == PutBack::Refused) {
      keep_hash(jid, record, done.reason);
      lines.push_back("MySQL user " + user + " could not be given its password back (" + done.reason +
                      "); the hash it had is kept in " + kept_hashes_path());
    } else if (done.outcome == PutBack::Missing && !reporter) {
      lines.push_back("MySQL user " + user + " no longer exists on this server; its record was dropped");
    } else if (reporter && done.outcome == PutBack::Given) {
      reporter->L("MySQL user " + user + ": its password was given back, which an import of job " + jid +
                  " that did not end had left changed");
    }
    remove_record(*progress, user);
    write_json_file(path, *progress);
  }
  return lines;
}

// True when the account's grants are the server's USAGE line and all privileges on `database`
// and other databases that this job created, and nothing else.
bool holds_only_job_databases(Importer& importer, const RootSession& root, const std::string& user,
                              const std::string& database) {
  RawResult shown = root.query_raw("SHOW GRANTS FOR " + sql_string(user) + "@'localhost';\n");
  if (shown.code != 0 || !listed(importer.progress, JOB_DATABASES, database)) return false;
  int usage = 0;
  bool this_one = false;
  for (const auto& row : batch_rows(shown.out)) {
    if (row.size() != 1) return false;
    if (starts_with(row[0], "GRANT USAGE ON *.* TO ")) {
      ++usage;
      continue;
    }
    bool job_database = false;
    for (const json& name : importer.progress[JOB_DATABASES]) {
      if (!name.is_string()) continue;
      if (!starts_with(row[0], "GRANT ALL PRIVILEGES ON " + grant_database(name.get<std::string>()) + ".* TO ")) continue;
      job_database = true;
      this_one = this_one || name == database;
    }
    if (!job_database) return false;
  }
  return usage == 1 && this_one;
}

// The half-loaded databases' grants: found in the server's own table of database grants, in the
// form that the import grants them and as the bare name, and revoked account by account.
std::vector<std::string> names_of(const json& progress, const char* list) {
  std::vector<std::string> names;
  if (!progress.is_object() || !progress.contains(list) || !progress[list].is_array()) return names;
  for (const json& name : progress[list])
    if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

// The grant pattern of `name` without its backquotes, as mysql.db keeps it.
std::string pattern_of(const std::string& name) {
  std::string quoted = grant_database(name);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// -- The life of one database's users.

namespace {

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

// The password with which `user` loads `database` itself: none unless this job made `user`, holds
// it now, and it holds nothing but USAGE and databases that this job created.
std::optional<std::string> own_load_password(Importer& importer, const RootSession& root, const std::string& database,
                                             const std::string& user) {
  std::optional<std::string> password = own_users(importer).password(user);
  if (!password || !user_created_by_job(importer, user) || !holds_only_job_databases(importer, root, user, database))
    return std::nullopt;
  return password;
}

}  // namespace

void settle_earlier_attempts(Importer& importer, const RootSession& root, const std::string& database) {
  Loader::drop_leftovers(importer, root);
  withdraw_half_loaded(root, importer.progress, database);
  own_users(importer).sweep(root);
  settle_binlog_trust(importer, root);
}

DatabaseUsers load_for_users(Importer& importer, const RootSession& root, const std::string& database,
                             DatabaseLoad& load, AfterDatabase& end_holds) {
  // Its users may load it as themselves: this job created it.
  note_job_database(importer, database);
  importer.save_progress();

  // Made or found, each user of the manifest that is given the database; one that this job made
  // is held from now on. A user that exists already with the source's hash (an earlier batch of
  // the account, another job) serves a live site: it keeps its password, and gets this database
  // once it has loaded. The users that this job made get it once it has loaded whole, but for the
  // one that loads it itself.
  DatabaseUsers made;
  UserHosts shared, after_load;
  std::string definer_user, definer_host;
  const json none = json::array();
  const json& db_users = importer.m.contains("db_users") && importer.m["db_users"].is_array() ? importer.m["db_users"] : none;
  for (const json& u : db_users) {
    if (!u.is_object() || !u.contains("dbs") || !u["dbs"].is_array() ||
        std::find(u["dbs"].begin(), u["dbs"].end(), json(database)) == u["dbs"].end())
      continue;
    std::vector<std::string> hosts = ensure_user(importer, u, true, database, &root);
    if (hosts.empty()) continue;
    std::string user = python_str(require(u, "user"));
    (user_created_by_job(importer, user) ? after_load : shared).emplace_back(user, hosts);
    made.users.push_back(user);
    if (definer_user.empty()) {
      definer_user = user;
      definer_host = hosts[0];
    }
  }
  for (const auto& entry : shared) made.shared.push_back(entry.first);
  if (definer_host == "localhost" && user_created_by_job(importer, definer_user) &&
      own_users(importer).password(definer_user)) {
    for (auto at = after_load.begin(); at != after_load.end(); ++at)
      if (at->first == definer_user) {
        grant(root, database, {*at}, "MySQL user that loads it");
        after_load.erase(at);
        break;
      }
  }

  // Loaded for them: by the database's own user where this job made it for this database alone,
  // which the server then records as the owner of all the dump defines; otherwise by a loader
  // account of its own, and root gives what it defined to the user afterwards. Also after a failed
  // load: nothing that the loader defined may keep it as its owner.
  std::exception_ptr owners_failed;
  for (;;) {
    owners_failed = nullptr;
    std::optional<std::string> own =
        definer_host == "localhost" ? own_load_password(importer, root, database, definer_user) : std::nullopt;
    std::optional<Loader> loader;
    if (!own) loader.emplace(importer, root, database);
    std::exception_ptr load_failed;
    try {
      load.load(own ? definer_user : loader->user(), own ? *own : loader->password(), own.has_value(),
                !definer_user.empty());
    } catch (...) {
      load_failed = std::current_exception();
    }
    try {
      give_objects(root, database, own ? definer_user + "@" + definer_host : loader->definer(), definer_user,
                   definer_host, load.server().prepares_programs());
    } catch (const Error&) {
      owners_failed = std::current_exception();
    }
    if (load_failed) std::rethrow_exception(load_failed);
    // The loader's account goes with the count of what it loaded.
    std::string count = "select count(*) from information_schema.tables where table_schema='" + database + "'";
    made.tables = strip(own ? root.run(count).out : loader->drop_then(count));
    if (!load.load_again()) break;
    load.reload();
  }
  load.judge(owners_failed);

  // Granted the database once it loaded whole, the held users given their own passwords back
  // (the source's hash, or a new one that the report lists), then the shared ones granted it.
  grant(root, database, after_load, "MySQL users");
  end_holds.finish();
  grant(root, database, shared, "shared MySQL users");
  for (const auto& entry : shared)
    importer.L("MySQL user " + entry.first + ", shared with the databases it already holds here, was granted " +
               database + " once it had loaded");
  return made;
}

std::vector<std::string> half_loaded(const json& progress) { return names_of(progress, "created_dbs"); }

void withdraw_half_loaded(const RootSession& root, const json& progress, const std::string& loading) {
  std::vector<std::string> users = names_of(progress, "created_users");
  std::vector<std::string> patterns;
  for (const std::string& name : half_loaded(progress)) {
    if (name == loading) continue;
    // A server with lower_case_table_names keeps the name in lower case.
    patterns.push_back(sql_string(to_lower_ascii(pattern_of(name))));
    patterns.push_back(sql_string(to_lower_ascii(name)));
  }
  if (users.empty() || patterns.empty()) return;
  std::vector<std::string> user_literals;
  for (const std::string& user : users) user_literals.push_back(sql_string(user));
  CommandResult found = root.run("SELECT User, Host, Db FROM mysql.db WHERE LOWER(Db) IN (" + join(patterns, ",") +
                                 ") AND User IN (" + join(user_literals, ",") + ")");
  if (found.code != 0) throw Error("the grants on the half-loaded databases could not be read: " + strip(found.err));
  std::string sql;
  for (const std::vector<std::string>& row : batch_rows(found.out))
    if (row.size() == 3)
      sql += "REVOKE ALL PRIVILEGES ON " + sql_name(row[2]) + ".* FROM " + sql_string(row[0]) + "@" +
             sql_string(row[1]) + ";\n";
  if (sql.empty()) return;
  CommandResult revoked = root.run(sql + "FLUSH PRIVILEGES");
  if (revoked.code != 0)
    throw Error("the grants on the half-loaded databases could not be revoked: " + strip(revoked.err));
}

bool user_created_by_job(Importer& importer, const std::string& user) { return created_by_job(importer, user); }

std::string client_error_lines(const std::string& err) {
  // MariaDB's client shows the failed statement before its error line.
  std::vector<std::string> lines;
  for (const std::string& line : pystr::splitlines(err))
    if (starts_with(line, "ERROR ")) lines.push_back(strip(line));
  return lines.empty() ? strip(err) : join(lines, " ");
}

std::string password_refusal(const RootSession& root, const std::string& err, const std::string& password) {
  std::string text = client_error_lines(without_secret(err, password));
  // MariaDB answers a policy's refusal of CREATE USER with 1396, the policy's 1819 a warning.
  bool policy = text.find("ERROR 1819 ") != std::string::npos;
  PasswordPolicy read;
  if (policy || text.find("ERROR 1396 ") != std::string::npos) read = password_policy(root);
  if (!policy && read.settings.empty()) return text;
  return text + " " + policy_note(read);
}

void report_new_password(Importer& importer, const std::string& user, const std::string& password,
                         const std::string& plugin) {
  record_new_password(importer, "mysql", user, password);
  importer.L("MySQL user " + user + ": original password hash (" + plugin +
                 ") cannot be reused, NEW password set (see report). Update the app config.",
             "warn");
}

void set_password_again(Importer& importer, const RootSession& root, const json& u) {
  std::string name = python_str(require(u, "user"));
  std::string hash = text_or(u, "hash");
  std::optional<SourceHash> source = source_hash(hash);
  std::optional<std::string> clause = source ? hash_clause(*source, own_users(importer).server(root)) : std::nullopt;
  if (clause && active_plugins(root).count(source->plugin)) {
    bool set = true;
    for (const std::string& host : MYSQL_HOSTS)
      set = root.run("ALTER USER " + account(name, host) + *clause, true).code == 0 && set;
    if (set) {
      importer.L("MySQL user " + name + ": its original password was set again after an interrupted import");
      return;
    }
  }
  std::string password = policy_password(root);
  for (const std::string& host : MYSQL_HOSTS) {
    CommandResult made = root.run("ALTER USER " + account(name, host) + " IDENTIFIED BY " + sql_string(password), true);
    if (made.code != 0)
      throw Error("cannot set the password of MySQL user " + name + ": " + password_refusal(root, made.err, password));
  }
  record_new_password(importer, "mysql", name, password);
  importer.L("MySQL user " + name + ": an interrupted import left it without its password, NEW password set (see "
                 "report). Update the app config.",
             "warn");
}

ExistingUser existing_user(const std::string& name, const std::vector<std::pair<std::string, std::string>>& existing,
                           bool ours, const std::string& hash) {
  std::optional<SourceHash> source = source_hash(hash);
  ExistingUser kept;
  for (const std::string& host : MYSQL_HOSTS)
    for (const auto& [found_host, found_hash] : existing)
      if (found_host == host && (ours || (source && source->same_as(found_hash)))) kept.hosts.push_back(host);
  if (ours)
    kept.why = "MySQL user " + name + " already exists, kept as is";
  else if (!kept.hosts.empty())
    kept.why = "MySQL user " + name + " already exists on this server with the source's password (an earlier "
               "import of this account, or another job's): shared, kept as is, and granted its databases here only "
               "once they have loaded";
  else
    kept.why = "MySQL user " + name +
               " already exists on this server and was not created by this import: kept as is and granted nothing";
  return kept;
}

std::vector<std::string> ensure_user(Importer& importer, const json& u, bool hold, const std::string& database,
                                     const RootSession* item_root) {
  if (!importer.users_done) importer.users_done.emplace();
  auto& done = *importer.users_done;
  std::string name = python_str(require(u, "user"));
  if (std::optional<std::string> refusal = refused_name(name)) {
    importer.L("MySQL user '" + name + "'" + (database.empty() ? "" : " of database " + database) + ": " + *refusal +
                   ", not imported",
               "warn");
    return {};
  }
  if (done.count(name)) return done[name];
  done[name] = {};

  if (reserved(name)) {
    importer.L("MySQL user " + name + " is a reserved account of this server, not imported", "warn");
    return {};
  }
  std::string hash = text_or(u, "hash");
  std::string plugin = text_or(u, "plugin");
  if (plugin.empty()) plugin = "mysql_native_password";

  std::optional<RootSession> own_root;
  if (!item_root) own_root.emplace(importer);
  const RootSession& root = item_root ? *item_root : *own_root;
  std::optional<SourceHash> source = source_hash(hash);
  auto existing = accounts(root, name);
  if (!existing.empty()) {
    bool ours = created_by_job(importer, name);
    ExistingUser kept = existing_user(name, existing, ours, hash);
    if (ours && hold && !kept.hosts.empty()) own_users(importer).hold(root, name);
    importer.L(kept.why, "warn");
    done[name] = kept.hosts;
    return kept.hosts;
  }

  std::vector<std::string> created;
  // A hash goes in with the plugin that made it, where this server has that plugin active
  // (MySQL 8.4 has mysql_native_password off by default, 9.x has none, MariaDB no caching_sha2)
  // and a form in which to take it. The warning of a new password names that plugin, else the
  // one the source recorded.
  std::optional<std::string> clause;
  if (source) {
    plugin = source->plugin;
    if (active_plugins(root).count(source->plugin)) clause = hash_clause(*source, own_users(importer).server(root));
  }
  if (clause && hold) {
    // The hash is set once the user's databases have loaded: until then only the import logs in.
    mark_created(importer, name);
    try {
      own_users(importer).create(root, name, *source);
    } catch (const Error&) {
      unmark_if_missing(importer, root, name);
      throw;
    }
    importer.L("MySQL user " + name + " created; it gets its original password once its databases have loaded");
    done[name] = MYSQL_HOSTS;
    return MYSQL_HOSTS;
  }
  if (clause) {
    mark_created(importer, name);
    for (const std::string& host : MYSQL_HOSTS) {
      CommandResult made = root.run("CREATE USER " + account(name, host) + *clause, true);
      if (made.code != 0) {
        importer.L("MySQL user " + name + ": " + without_secret(without_secret(made.err, hash), hex_literal(source->bytes)),
                   "warn");
        break;
      }
      created.push_back(host);
    }
    if (created.size() == MYSQL_HOSTS.size()) {
      importer.L("MySQL user " + name + " created with its original password");
      done[name] = created;
      return created;
    }
  }

  // Every account of the user ends with this one password, also one made with the hash above.
  std::string password = policy_password(root);
  mark_created(importer, name);
  for (const std::string& host : MYSQL_HOSTS) {
    bool made_before = false;
    for (const auto& other : created) made_before = made_before || other == host;
    std::string verb = made_before ? "ALTER USER " : "CREATE USER ";
    CommandResult made = root.run(verb + account(name, host) + " IDENTIFIED BY " + sql_string(password), true);
    if (made.code != 0) {
      unmark_if_missing(importer, root, name);
      throw Error("cannot create MySQL user " + name + ": " + password_refusal(root, made.err, password));
    }
  }
  if (hold) own_users(importer).created_with(name, password);
  report_new_password(importer, name, password, plugin);
  done[name] = MYSQL_HOSTS;
  return MYSQL_HOSTS;
}

OwnUsers& own_users(Importer& importer) {
  if (!importer.own_users) importer.own_users = std::make_shared<OwnUsers>(importer);
  return *importer.own_users;
}

void note_job_database(Importer& importer, const std::string& database) { enlist(importer.progress, JOB_DATABASES, database); }

void OwnUsers::create(const RootSession& root, const std::string& user, const StoredHash& hash) {
  remove_record(importer_.progress, user);
  importer_.progress[OWN_LOADS].push_back({{"user", user}, {"plugin", hash.plugin}, {"hash", to_hex(hash.bytes)}});
  importer_.save_progress();
  std::string password = policy_password(root);
  held_[user] = password;
  CommandResult made = root.run(both_accounts(user, "CREATE USER ", " IDENTIFIED BY " + sql_string(password)), true);
  if (made.code == 0) return;
  std::optional<std::vector<std::string>> hosts = existing_hosts(root, user);
  if (hosts && hosts->empty()) {
    // Never made: nothing is left to give back (a name too long for the server, a policy).
    held_.erase(user);
    remove_record(importer_.progress, user);
    importer_.save_progress();
  }
  throw Error("cannot create MySQL user " + user + ": " + password_refusal(root, made.err, password));
}

const ServerVersion& OwnUsers::server(const RootSession& root) {
  if (!server_) server_ = this_server(root);
  return *server_;
}

void OwnUsers::created_with(const std::string& user, const std::string& password) { held_[user] = password; }

void OwnUsers::hold(const RootSession& root, const std::string& user) {
  if (held_.count(user)) return;
  std::optional<StoredHash> hash = stored_hash(root, user, "localhost");
  if (!hash || !well_formed(*hash) || !hash_clause(*hash, server(root))) return;
  remove_record(importer_.progress, user);
  importer_.progress[OWN_LOADS].push_back({{"user", user}, {"plugin", hash->plugin}, {"hash", to_hex(hash->bytes)}});
  importer_.save_progress();
  std::string password = policy_password(root);
  if (std::optional<std::string> refused = set_password(root, user, password)) {
    remove_record(importer_.progress, user);
    importer_.save_progress();
    throw Error("cannot give MySQL user " + user + " the password that loads the dump: " + *refused);
  }
  held_[user] = password;
}

// A user that a dead attempt left held and that has a database still to load in this one: it
// stays held, with a password of this attempt's, and keeps its record as it was.
void OwnUsers::hold_again(const RootSession& root, const std::string& user) {
  std::string password = policy_password(root);
  if (std::optional<std::string> refused = set_password(root, user, password))
    throw Error("cannot give MySQL user " + user + " the password that loads the dump: " + *refused);
  held_[user] = password;
}

std::optional<std::string> OwnUsers::password(const std::string& user) const {
  auto found = held_.find(user);
  if (found == held_.end()) return std::nullopt;
  return found->second;
}

bool OwnUsers::put_back(const RootSession& root, const std::string& user) {
  held_.erase(user);
  std::optional<StoredHash> hash;
  bool recorded = false;
  for (const json& record : records(importer_.progress))
    if (record_user(record) == user) {
      recorded = true;
      hash = record_hash(record);
    }
  if (!recorded) return false;
  PutBack done = hash ? set_hash(root, server(root), user, *hash)
                      : PutBack{PutBack::Refused, "its record holds no hash that can be read"};
  if (done.outcome == PutBack::Refused) {
    // The server does not take the hash: the user gets a new password, as at its creation.
    importer_.L("MySQL user " + user + ": " + done.reason, "warn");
    std::string password = policy_password(root);
    if (std::optional<std::string> refused = set_password(root, user, password))
      throw Error("cannot set the password of MySQL user " + user + ": " + *refused);
    report_new_password(importer_, user, password, hash ? hash->plugin : "unknown");
  } else if (done.outcome == PutBack::Missing) {
    importer_.L("MySQL user " + user + " no longer exists on this server: nothing to give back", "warn");
  }
  remove_record(importer_.progress, user);
  importer_.save_progress();
  return done.outcome == PutBack::Given;
}

std::vector<std::string> OwnUsers::databases_left(const std::string& after) const {
  std::vector<std::string> left;
  bool counting = after.empty();
  for (const json& item : importer_.chosen("databases")) {
    std::string name = item.contains("name") && item["name"].is_string() ? item["name"].get<std::string>() : "";
    if (!counting) {
      counting = name == after;
      continue;
    }
    if (!listed(importer_.progress, "done", "databases:" + (item["key"].is_string() ? item["key"].get<std::string>()
                                                                                    : item["key"].dump())))
      left.push_back(name);
  }
  return left;
}

bool OwnUsers::holds_any(const std::string& user, const std::vector<std::string>& databases) const {
  if (!importer_.m.contains("db_users") || !importer_.m["db_users"].is_array()) return false;
  for (const json& u : importer_.m["db_users"])
    if (u.is_object() && u.contains("user") && u["user"] == user && u.contains("dbs") && u["dbs"].is_array())
      for (const std::string& name : databases)
        for (const json& held : u["dbs"])
          if (held == name) return true;
  return false;
}

void OwnUsers::after_database(const RootSession& root, const std::string& database) {
  if (held_.empty()) return;
  std::vector<std::string> later = databases_left(database);
  std::vector<std::string> ending;
  for (const auto& entry : held_)
    if (!holds_any(entry.first, later)) ending.push_back(entry.first);
  // A user that no password opens fails the database's item: its report would list none.
  std::vector<std::string> failed;
  for (const std::string& user : ending) {
    try {
      if (put_back(root, user))
        importer_.L("MySQL user " + user + ": given its original password once its databases had loaded");
    } catch (const Error& e) {
      failed.push_back(e.what());
    }
  }
  if (!failed.empty()) throw Error(join(failed, "; "));
}

void OwnUsers::sweep(const RootSession& root) {
  if (swept_) return;
  swept_ = true;
  // This job runs one worker at a time: what its progress lists is from an attempt that died.
  json left = records(importer_.progress);
  for (const json& record : left) {
    std::string user = record_user(record);
    if (held_.count(user)) continue;
    if (record.is_string()) {
      // A record of an earlier version names the user alone: its hash is the manifest's.
      if (importer_.m.contains("db_users") && importer_.m["db_users"].is_array())
        for (const json& u : importer_.m["db_users"])
          if (u.is_object() && u.contains("user") && u["user"] == user) set_password_again(importer_, root, u);
      remove_record(importer_.progress, user);
      importer_.save_progress();
      continue;
    }
    try {
      // Held until the last of its databases in this attempt has loaded, as in the attempt that
      // died: an earlier item must not open the half-loaded copy to its applications.
      if (holds_any(user, databases_left(""))) {
        hold_again(root, user);
        continue;
      }
      held_[user] = "";
      if (put_back(root, user))
        importer_.L("MySQL user " + user + ": its original password was set again after an interrupted import");
    } catch (const Error& e) {
      importer_.L(e.what(), "warn");
    }
  }
  std::vector<std::string> jobs;
  try {
    jobs = list_dir(common::JOBS);
  } catch (const std::exception&) {
  }
  for (const std::string& jid : jobs) {
    if (jid == importer_.jid) continue;
    try {
      std::string dir = common::job_dir(jid);
      std::optional<json> progress = read_json_file(dir + "/progress.json");
      if (!progress || records(*progress).empty()) continue;
      // Held while the records change: no worker of that job runs meanwhile.
      common::WorkerLock lock(dir);
      if (!lock.held()) continue;
      put_back_records(root, jid, &importer_);
    } catch (const std::exception&) {
    }
  }
}

OwnUsers::~OwnUsers() {
  if (held_.empty()) return;
  try {
    RootSession root(importer_);
    std::vector<std::string> users;
    for (const auto& entry : held_) users.push_back(entry.first);
    for (const std::string& user : users) put_back(root, user);
  } catch (...) {
  }
}

void AfterDatabase::finish() {
  finished = true;
  own_users(importer).after_database(root, database);
}

AfterDatabase::~AfterDatabase() {
  if (finished) return;
  // The item failed already: what else failed is told beside it.
  try {
    own_users(importer).after_database(root, database);
  } catch (const Error& e) {
    importer.L(e.what(), "warn");
  } catch (...) {
  }
}

std::vector<std::string> put_back_job(Panel& panel, const std::string& jid) {
  RootSession root(panel);
  return put_back_records(root, jid, nullptr);
}

// -- Stored hashes.

bool well_formed(const StoredHash& hash) {
  const std::string& bytes = hash.bytes;
  if (hash.plugin == "mysql_native_password") {
    if (bytes.empty()) return true;
    if (bytes.size() != 41 || bytes[0] != '*') return false;
    for (size_t i = 1; i < bytes.size(); ++i)
      if (!isxdigit(static_cast<unsigned char>(bytes[i]))) return false;
    return true;
  }
  if (hash.plugin != "caching_sha2_password") return true;
  if (bytes.size() != 70 || bytes.compare(0, 3, "$A$") != 0 || bytes[6] != '$') return false;
  for (size_t i = 3; i < 6; ++i)
    if (!isxdigit(static_cast<unsigned char>(bytes[i]))) return false;
  if (std::stoi(bytes.substr(3, 3), nullptr, 16) < 5) return false;
  for (size_t i = 7; i < 27; ++i)
    if (bytes[i] == '\0' || bytes[i] == '$') return false;
  for (size_t i = 27; i < 70; ++i) {
    unsigned char c = bytes[i];
    if (!isalnum(c) && c != '.' && c != '/') return false;
  }
  return true;
}

std::optional<std::string> hash_clause(const StoredHash& hash, const ServerVersion& server) {
  bool printable = true;
  for (unsigned char c : hash.bytes) printable = printable && c >= 0x20 && c < 0x7f;
  std::string value;
  if (printable)
    value = sql_string(hash.bytes);
  else if (!server.mariadb && server.number >= 80017)
    value = hex_literal(hash.bytes);
  else
    return std::nullopt;
  return " IDENTIFIED WITH " + sql_name(hash.plugin) + " AS " + value;
}

std::string to_hex(const std::string& bytes) { return hex_literal(bytes).substr(2); }

std::optional<std::string> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::optional<StoredHash> stored_hash(const RootSession& root, const std::string& user, const std::string& host) {
  RawResult found = root.query_raw("SELECT plugin, HEX(authentication_string) FROM mysql.user WHERE User=" +
                                   sql_string(user) + " AND Host=" + sql_string(host) + ";\n");
  std::vector<std::vector<std::string>> rows = batch_rows(found.out);
  if (found.code != 0 || rows.size() != 1 || rows[0].size() != 2 || rows[0][0].empty()) return std::nullopt;
  std::optional<std::string> bytes = from_hex(rows[0][1]);
  if (!bytes) return std::nullopt;
  return StoredHash{rows[0][0], *bytes};
}

ServerVersion this_server(const RootSession& root) {
  CommandResult found = root.run("SELECT VERSION()");
  std::optional<ServerVersion> version = server_version(strip(found.out));
  if (!version) throw Error("cannot read the version of this MySQL server: " + strip(found.err));
  return *version;
}

// -- Passwords drawn to the server's policy.

namespace {

constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view DIGITS = "0123456789";
// Marks that survive configuration files, shells and URLs.
constexpr std::string_view MARKS = "-_.";

size_t number(const std::string& value) {
  size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    n = std::min<size_t>(n * 10 + size_t(c - '0'), 1000000);
  }
  return n;
}

// A uniform index below `bound` from the kernel's random source.
size_t random_below(size_t bound) {
  const size_t limit = (size_t(1) << 32) - ((size_t(1) << 32) % bound);
  for (;;) {
    std::string bytes = random_bytes(4);
    size_t value = 0;
    for (unsigned char c : bytes) value = (value << 8) | c;
    if (value < limit) return value % bound;
  }
}

}  // namespace

PasswordPolicy password_policy(const RootSession& root) {
  PasswordPolicy policy;
  CommandResult shown = root.run(
      "SHOW GLOBAL VARIABLES WHERE Variable_name LIKE 'validate\\_password%' OR Variable_name LIKE "
      "'simple\\_password\\_check%' OR Variable_name LIKE 'cracklib\\_password%'");
  if (shown.code != 0) return policy;
  bool mysql_low = false;
  size_t mysql_length = 0, mysql_mixed = 0, mysql_digits = 0, mysql_special = 0;
  for (const std::vector<std::string>& row : batch_rows(shown.out)) {
    if (row.size() != 2) continue;
    std::string name = to_lower_ascii(row[0]);
    policy.settings.push_back(name + "=" + row[1]);
    size_t value = number(row[1]);
    // MySQL 5.7's plugin writes validate_password_length, the 8.0 component validate_password.length.
    std::string key = starts_with(name, "validate_password") && name.size() > 18 ? name.substr(18) : "";
    if (key == "length") mysql_length = value;
    else if (key == "mixed_case_count") mysql_mixed = value;
    else if (key == "number_count") mysql_digits = value;
    else if (key == "special_char_count") mysql_special = value;
    else if (key == "policy") mysql_low = row[1] == "0" || to_lower_ascii(row[1]) == "low";
    else if (name == "simple_password_check_minimal_length") policy.length = std::max(policy.length, value);
    else if (name == "simple_password_check_digits") policy.digits = std::max(policy.digits, value);
    else if (name == "simple_password_check_letters_same_case") {
      policy.lower = std::max(policy.lower, value);
      policy.upper = std::max(policy.upper, value);
    } else if (name == "simple_password_check_other_characters") policy.marks = std::max(policy.marks, value);
  }
  policy.length = std::max(policy.length, mysql_length);
  // Under LOW, MySQL checks the length alone.
  if (!mysql_low) {
    policy.lower = std::max(policy.lower, mysql_mixed);
    policy.upper = std::max(policy.upper, mysql_mixed);
    policy.digits = std::max(policy.digits, mysql_digits);
    policy.marks = std::max(policy.marks, mysql_special);
  }
  // cracklib_password_check has no variables of its own to show: its presence is the plugin's.
  CommandResult cracklib = root.run(
      "SELECT PLUGIN_STATUS FROM information_schema.PLUGINS WHERE PLUGIN_NAME='cracklib_password_check'");
  if (cracklib.code == 0 && strip(cracklib.out) == "ACTIVE") policy.settings.push_back("cracklib_password_check=ACTIVE");
  return policy;
}

std::string policy_password(const PasswordPolicy& policy) {
  std::string password;
  auto draw = [&](std::string_view kind, size_t count) {
    for (size_t i = 0; i < count && password.size() < MAX_MYSQL_PASSWORD; ++i) password += kind[random_below(kind.size())];
  };
  draw(LOWER, policy.lower);
  draw(UPPER, policy.upper);
  draw(DIGITS, policy.digits);
  draw(MARKS, policy.marks);
  std::string alphabet = std::string(LOWER) + std::string(UPPER) + std::string(DIGITS) + std::string(MARKS);
  size_t length = std::min(std::max(policy.length, password.size()), MAX_MYSQL_PASSWORD);
  draw(alphabet, length - password.size());
  // The required characters take random places (Fisher-Yates).
  for (size_t i = password.size(); i > 1; --i) std::swap(password[i - 1], password[random_below(i)]);
  return password;
}

std::string policy_password(const RootSession& root) { return policy_password(password_policy(root)); }

std::string policy_note(const PasswordPolicy& policy) {
  return "(this server's password policy: " +
         (policy.settings.empty() ? std::string("its settings could not be read") : join(policy.settings, ", ")) +
         "; the import's password had " + std::to_string(std::min(policy.length, MAX_MYSQL_PASSWORD)) +
         " characters, of them at least " + std::to_string(policy.lower) + " lower-case, " +
         std::to_string(policy.upper) + " upper-case, " + std::to_string(policy.digits) + " digits and " +
         std::to_string(policy.marks) + " of - _ ., and none is drawn longer than " +
         std::to_string(MAX_MYSQL_PASSWORD) + ")";
}

// -- Loader accounts.

namespace {

constexpr const char* LOADERS = "mysql_loaders";

void forget(Importer& importer, const std::string& user) {
  unlist(importer.progress, LOADERS, user);
  importer.save_progress();
}

std::string account(const std::string& user) { return sql_string(user) + "@'localhost'"; }

// The job whose progress lists `user`, or "" when none does.
std::string owning_job(const std::string& user) {
  std::vector<std::string> jobs;
  try {
    jobs = list_dir(common::JOBS);
  } catch (const std::exception&) {
    return "";
  }
  for (const std::string& jid : jobs) {
    std::optional<json> progress;
    try {
      progress = read_json_file(common::job_dir(jid) + "/progress.json");
    } catch (const std::exception&) {
      continue;
    }
    if (progress && listed(*progress, LOADERS, user)) return jid;
  }
  return "";
}

}  // namespace

bool loader_account_name(const std::string& name) {
  static const Regex form("hx_load_[0-9a-f]+");
  return form.full_match(name);
}

Loader::Loader(Importer& importer, const RootSession& root, const std::string& database)
    : importer_(importer), root_(root) {
  user_ = "hx_load_" + random_hex(12);
  password_ = policy_password(root);
  json& list = importer.progress[LOADERS];
  if (!list.is_array()) list = json::array();
  list.push_back(user_);
  importer.save_progress();
  // No privilege beyond the database: without SET USER, SUPER and their kind the server refuses
  // any DEFINER but the account itself, whatever the dump's text says.
  CommandResult made = root.run("CREATE USER " + account(user_) + " IDENTIFIED BY " + sql_string(password_) +
                                    ";\nGRANT ALL PRIVILEGES ON " + grant_database(database) + ".* TO " +
                                    account(user_) + ";\nFLUSH PRIVILEGES;\n",
                               true);
  if (made.code != 0) {
    drop();
    throw Error("cannot create the account that loads the dump: " + password_refusal(root, made.err, password_));
  }
}

std::string Loader::drop_then(const std::string& then) {
  dropped_ = true;
  CommandResult result = root_.run("DROP USER IF EXISTS " + account(user_) + "; " + then);
  forget(importer_, user_);
  return result.out;
}

Loader::~Loader() {
  try {
    drop();
  } catch (...) {
  }
}

void Loader::drop() {
  if (dropped_) return;
  dropped_ = true;
  root_.run("DROP USER IF EXISTS " + account(user_));
  forget(importer_, user_);
}

void Loader::drop_leftovers(Importer& importer, const RootSession& root) {
  // This job runs one worker at a time: what its progress lists is from an attempt that died.
  if (importer.progress.contains(LOADERS) && importer.progress[LOADERS].is_array()) {
    json left = importer.progress[LOADERS];
    for (const auto& user : left) {
      if (!user.is_string()) continue;
      root.run("DROP USER IF EXISTS " + account(user.get<std::string>()));
      forget(importer, user.get<std::string>());
    }
  }
  // Listed before the job files are read: a loader is recorded in them before it is created.
  CommandResult found = root.run("SELECT User FROM mysql.user WHERE User LIKE 'hx\\\\_load\\\\_%'");
  for (const std::string& line : split_words(found.out)) {
    if (!loader_account_name(line)) continue;
    std::string jid = owning_job(line);
    if (!jid.empty() && jid != importer.jid && common::job_running(common::job_dir(jid))) continue;
    root.run("DROP USER IF EXISTS " + account(line));
    importer.L("MySQL account " + line + " was left by an import that no longer runs, dropped");
  }
}

}  // namespace hx::import
