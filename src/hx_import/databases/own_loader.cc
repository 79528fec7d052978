// The held users. Each record of the progress list names the user and the hash (plugin and
// hexadecimal bytes) that its accounts get back; it is written before the password changes and
// removed once the hash is back.
#include "hx_import/databases/own_loader.h"

#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/mysql_batch.h"
#include "base/text.h"
#include "hx_common/job_store.h"
#include "hx_common/paths.h"
#include "hx_import/importer.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/mysql_users.h"
#include "hx_import/passwords.h"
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

// Gives both accounts of `user` the hash again; the client's error text (without the hash) when
// the server refuses it or has no form for it.
std::optional<std::string> set_hash(const RootSession& root, const ServerVersion& server, const std::string& user,
                                    const StoredHash& hash) {
  std::optional<std::string> clause = hash_clause(hash, server);
  if (!clause) return "this server has no form in which to take its hash";
  CommandResult set = root.run(both_accounts(user, "ALTER USER IF EXISTS ", *clause), true);
  if (set.code == 0) return std::nullopt;
  return strip(without_secret(without_secret(set.err, hash.bytes), hex_literal(hash.bytes)));
}

// Puts back the records of another job's progress file, under that job's worker lock.
void put_back_records(const RootSession& root, const std::string& jid, Importer* reporter) {
  std::string path = common::job_dir(jid) + "/progress.json";
  std::optional<json> progress = read_json_file(path);
  if (!progress || records(*progress).empty()) return;
  ServerVersion server = this_server(root);
  json left = records(*progress);
  for (const json& record : left) {
    std::string user = record_user(record);
    std::optional<StoredHash> hash = record_hash(record);
    if (!hash) continue;
    std::optional<std::string> refused = set_hash(root, server, user, *hash);
    if (refused) {
      if (!reporter) throw Error("MySQL user " + user + " cannot be given its password back: " + *refused);
      reporter->L("MySQL user " + user + ", left by job " + jid + " with a password of its import's own: " + *refused,
                  "warn");
      continue;
    }
    remove_record(*progress, user);
    write_json_file(path, *progress);
    if (reporter)
      reporter->L("MySQL user " + user + ": its password was given back, which an import of job " + jid +
                  " that did not end had left changed");
  }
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
  std::string password = generated_password(24);
  held_[user] = password;
  CommandResult made = root.run(both_accounts(user, "CREATE USER ", " IDENTIFIED BY " + sql_string(password)), true);
  if (made.code != 0) throw Error("cannot create MySQL user " + user + ": " + strip(without_secret(made.err, password)));
}

const ServerVersion& OwnUsers::server(const RootSession& root) {
  if (!server_) server_ = this_server(root);
  return *server_;
}

void OwnUsers::created_with(const std::string& user, const std::string& password) { held_[user] = password; }

void OwnUsers::hold(const RootSession& root, const std::string& user) {
  if (held_.count(user)) return;
  std::optional<StoredHash> hash = stored_hash(root, user, "localhost");
  if (!hash || !hash_clause(*hash, server(root))) return;
  remove_record(importer_.progress, user);
  importer_.progress[OWN_LOADS].push_back({{"user", user}, {"plugin", hash->plugin}, {"hash", to_hex(hash->bytes)}});
  importer_.save_progress();
  std::string password = generated_password(24);
  CommandResult set = root.run(both_accounts(user, "ALTER USER IF EXISTS ", " IDENTIFIED BY " + sql_string(password)), true);
  if (set.code != 0) {
    remove_record(importer_.progress, user);
    importer_.save_progress();
    throw Error("cannot give MySQL user " + user + " the password that loads the dump: " +
                strip(without_secret(set.err, password)));
  }
  held_[user] = password;
}

std::optional<std::string> OwnUsers::password(const std::string& user) const {
  auto found = held_.find(user);
  if (found == held_.end()) return std::nullopt;
  return found->second;
}

void OwnUsers::put_back(const RootSession& root, const std::string& user) {
  held_.erase(user);
  std::optional<StoredHash> hash;
  for (const json& record : records(importer_.progress))
    if (record_user(record) == user) hash = record_hash(record);
  if (!hash) return;
  std::optional<std::string> refused = set_hash(root, server(root), user, *hash);
  if (refused) {
    // The server does not take the hash: the user gets a new password, as at its creation.
    importer_.L("MySQL user " + user + ": " + *refused, "warn");
    std::string password = generated_password();
    CommandResult set = root.run(both_accounts(user, "ALTER USER IF EXISTS ", " IDENTIFIED BY " + sql_string(password)), true);
    if (set.code != 0)
      throw Error("cannot set the password of MySQL user " + user + ": " + strip(without_secret(set.err, password)));
    report_new_password(importer_, user, password, hash->plugin);
  }
  remove_record(importer_.progress, user);
  importer_.save_progress();
}

void OwnUsers::after_database(const RootSession& root, const std::string& database) {
  if (held_.empty()) return;
  // The databases that this attempt has still to load: those chosen after this one, not done yet.
  std::vector<std::string> later;
  bool after = false;
  for (const json& item : importer_.chosen("databases")) {
    std::string name = item.contains("name") && item["name"].is_string() ? item["name"].get<std::string>() : "";
    if (!after) {
      after = name == database;
      continue;
    }
    if (!listed(importer_.progress, "done", "databases:" + (item["key"].is_string() ? item["key"].get<std::string>()
                                                                                    : item["key"].dump())))
      later.push_back(name);
  }
  std::vector<std::string> ending;
  for (const auto& [user, password] : held_) {
    bool more = false;
    if (importer_.m.contains("db_users") && importer_.m["db_users"].is_array())
      for (const json& u : importer_.m["db_users"])
        if (u.is_object() && u.contains("user") && u["user"] == user && u.contains("dbs") && u["dbs"].is_array())
          for (const std::string& name : later)
            for (const json& held : u["dbs"]) more = more || held == name;
    if (!more) ending.push_back(user);
  }
  for (const std::string& user : ending) {
    try {
      put_back(root, user);
    } catch (const Error& e) {
      importer_.L(e.what(), "warn");
    }
  }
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
          if (u.is_object() && u.contains("user") && u["user"] == user) set_password_again(importer_, u);
      remove_record(importer_.progress, user);
      importer_.save_progress();
      continue;
    }
    held_[user] = "";
    try {
      put_back(root, user);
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

AfterDatabase::~AfterDatabase() {
  try {
    own_users(importer).after_database(root, database);
  } catch (...) {
  }
}

void put_back_job(Panel& panel, const std::string& jid) {
  RootSession root(panel);
  put_back_records(root, jid, nullptr);
}

std::unique_ptr<OwnLoader> OwnLoader::start(Importer& importer, const RootSession& root, const std::string& database,
                                            const std::string& user) {
  std::optional<std::string> password = own_users(importer).password(user);
  if (!password || !user_created_by_job(importer, user) || !holds_only_job_databases(importer, root, user, database))
    return nullptr;
  return std::unique_ptr<OwnLoader>(new OwnLoader(user, *password));
}

}  // namespace hx::import
