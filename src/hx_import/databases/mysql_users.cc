// MySQL users: the existence test, the source hash, the generated password that both accounts
// get, and the accounts that this import must leave alone.
#include "hx_import/databases/mysql_users.h"

#include <cctype>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/mysql_batch.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_import/importer.h"
#include "hx_import/databases/account_hash.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/own_loader.h"
#include "hx_import/passwords.h"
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

// mysql_native_password's form: "*" and 40 hexadecimal digits. Anything else is not put in a
// statement at all.
bool reusable_hash(const std::string& hash) {
  if (hash.size() != 41 || hash[0] != '*') return false;
  for (size_t i = 1; i < hash.size(); ++i)
    if (!isxdigit(static_cast<unsigned char>(hash[i]))) return false;
  return true;
}

// caching_sha2_password's form: "$A$", three hexadecimal digits (the rounds), "$", a salt of 20
// bytes and a digest of 43 characters of crypt's base64.
bool caching_sha2_hash(const std::string& bytes) {
  if (bytes.size() != 70 || bytes.compare(0, 3, "$A$") != 0 || bytes[6] != '$') return false;
  for (size_t i = 3; i < 6; ++i)
    if (!isxdigit(static_cast<unsigned char>(bytes[i]))) return false;
  for (size_t i = 7; i < 27; ++i)
    if (bytes[i] == '\0') return false;
  for (size_t i = 27; i < 70; ++i) {
    unsigned char c = bytes[i];
    if (!isalnum(c) && c != '.' && c != '/') return false;
  }
  return true;
}

// A source hash that this import can hand to the server as it is, with the plugin that made it.
struct SourceHash : StoredHash {
  bool same_as(const std::string& stored) const {
    return plugin == "mysql_native_password" ? to_lower_ascii(stored) == to_lower_ascii(bytes) : stored == bytes;
  }
};

std::optional<SourceHash> source_hash(const std::string& hash) {
  if (reusable_hash(hash)) return SourceHash{{"mysql_native_password", hash}};
  if (caching_sha2_hash(hash)) return SourceHash{{"caching_sha2_password", hash}};
  if (hash.size() > 2 && (starts_with(hash, "0x") || starts_with(hash, "0X"))) {
    std::optional<std::string> bytes = from_hex(hash.substr(2));
    if (bytes && caching_sha2_hash(*bytes)) return SourceHash{{"caching_sha2_password", *bytes}};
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

// Users whose accounts this job created: on a later attempt they are this job's to grant.
void mark_created(Importer& importer, const std::string& user) {
  if (created_by_job(importer, user)) return;
  json& list = importer.progress["created_users"];
  if (!list.is_array()) list = json::array();
  list.push_back(user);
  importer.save_progress();
}

}  // namespace

bool user_created_by_job(Importer& importer, const std::string& user) { return created_by_job(importer, user); }

void report_new_password(Importer& importer, const std::string& user, const std::string& password,
                         const std::string& plugin) {
  importer.report["passwords"].push_back({{"type", "mysql"}, {"user", user}, {"password", password}});
  importer.L("MySQL user " + user + ": original password hash (" + plugin +
                 ") cannot be reused, NEW password set (see report). Update the app config.",
             "warn");
}

void set_password_again(Importer& importer, const json& u) {
  std::string name = python_str(require(u, "user"));
  std::string hash = text_or(u, "hash");
  RootSession root(importer);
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
  std::string password = generated_password();
  for (const std::string& host : MYSQL_HOSTS) {
    CommandResult made = root.run("ALTER USER " + account(name, host) + " IDENTIFIED BY " + sql_string(password), true);
    if (made.code != 0) throw Error("cannot set the password of MySQL user " + name + ": " + without_secret(made.err, password));
  }
  importer.report["passwords"].push_back({{"type", "mysql"}, {"user", name}, {"password", password}});
  importer.L("MySQL user " + name + ": an interrupted import left it without its password, NEW password set (see "
                 "report). Update the app config.",
             "warn");
}

std::vector<std::string> ensure_user(Importer& importer, const json& u, bool hold) {
  if (!importer.users_done) importer.users_done.emplace();
  auto& done = *importer.users_done;
  std::string name = python_str(require(u, "user"));
  if (done.count(name)) return done[name];
  done[name] = {};

  if (reserved(name)) {
    importer.L("MySQL user " + name + " is a reserved account of this server, not imported", "warn");
    return {};
  }
  std::string hash = text_or(u, "hash");
  std::string plugin = text_or(u, "plugin");
  if (plugin.empty()) plugin = "mysql_native_password";

  RootSession root(importer);
  std::optional<SourceHash> source = source_hash(hash);
  auto existing = accounts(root, name);
  if (!existing.empty()) {
    bool ours = created_by_job(importer, name);
    std::vector<std::string> hosts;
    for (const std::string& host : MYSQL_HOSTS)
      for (const auto& [found_host, found_hash] : existing)
        if (found_host == host && (ours || (source && source->same_as(found_hash))))
          hosts.push_back(host);
    if (ours && hold && !hosts.empty()) own_users(importer).hold(root, name);
    if (ours || !hosts.empty())
      importer.L("MySQL user " + name + " already exists, kept as is", "warn");
    else
      importer.L("MySQL user " + name +
                     " already exists on this server and was not created by this import: kept as is and granted nothing",
                 "warn");
    done[name] = hosts;
    return hosts;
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
    own_users(importer).create(root, name, *source);
    mark_created(importer, name);
    importer.L("MySQL user " + name + " created with its original password");
    done[name] = MYSQL_HOSTS;
    return MYSQL_HOSTS;
  }
  if (clause) {
    for (const std::string& host : MYSQL_HOSTS) {
      CommandResult made = root.run("CREATE USER " + account(name, host) + *clause, true);
      if (made.code != 0) {
        importer.L("MySQL user " + name + ": " + without_secret(without_secret(made.err, hash), hex_literal(source->bytes)),
                   "warn");
        break;
      }
      created.push_back(host);
      mark_created(importer, name);
    }
    if (created.size() == MYSQL_HOSTS.size()) {
      importer.L("MySQL user " + name + " created with its original password");
      done[name] = created;
      return created;
    }
  }

  // Every account of the user ends with this one password, also one made with the hash above.
  std::string password = generated_password();
  for (const std::string& host : MYSQL_HOSTS) {
    bool made_before = false;
    for (const auto& other : created) made_before = made_before || other == host;
    std::string verb = made_before ? "ALTER USER " : "CREATE USER ";
    CommandResult made = root.run(verb + account(name, host) + " IDENTIFIED BY " + sql_string(password), true);
    if (made.code != 0) throw Error("cannot create MySQL user " + name + ": " + without_secret(made.err, password));
    mark_created(importer, name);
  }
  if (hold) own_users(importer).created_with(name, password);
  report_new_password(importer, name, password, plugin);
  done[name] = MYSQL_HOSTS;
  return MYSQL_HOSTS;
}

}  // namespace hx::import
