// The held users. Each record of the progress list names the user and the hash (plugin and
// hexadecimal bytes) that its accounts get back; it is written before the password changes and
// removed once the hash is back.
#include "hx_import/databases/own_loader.h"

#include <vector>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/mysql_batch.h"
#include "base/text.h"
#include "hx_common/job_store.h"
#include "hx_common/paths.h"
#include "hx_import/importer.h"
#include "hx_import/databases/half_loaded.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/mysql_users.h"
#include "hx_import/databases/password_policy.h"
#include "hx_import/progress_lists.h"
#include "hx_import/databases/root_session.h"

namespace hx::import {
namespace {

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

}  // namespace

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

std::unique_ptr<OwnLoader> OwnLoader::start(Importer& importer, const RootSession& root, const std::string& database,
                                            const std::string& user) {
  std::optional<std::string> password = own_users(importer).password(user);
  if (!password || !user_created_by_job(importer, user) || !holds_only_job_databases(importer, root, user, database))
    return nullptr;
  return std::unique_ptr<OwnLoader>(new OwnLoader(user, *password));
}

}  // namespace hx::import
