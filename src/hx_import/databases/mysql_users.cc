// MySQL users: the existence test, the source hash, the generated password that both accounts
// get, and the accounts that this import must leave alone.
#include "hx_import/databases/mysql_users.h"

#include <cctype>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/mysql_batch.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_import/importer.h"
#include "hx_import/databases/account_hash.h"
#include "hx_import/databases/loader_account.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/own_loader.h"
#include "hx_import/databases/password_policy.h"
#include "hx_import/new_passwords.h"
#include "hx_import/passwords.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"
#include "hx_import/databases/root_session.h"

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

}  // namespace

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

}  // namespace hx::import
