// MySQL users: the existence test, the source hash, the generated password that both accounts
// get, and the accounts that this import must leave alone.
#include "hx_import/mysql_users.h"

#include <cctype>

#include "base/error.h"
#include "base/mysql_batch.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_import/importer.h"
#include "hx_import/mysql_client.h"
#include "hx_import/passwords.h"
#include "hx_import/record.h"
#include "hx_import/root_session.h"

namespace hx::import {
namespace {

// True for the fixed system account names and for any name that starts with "mysql.", so
// "mysql.sys" and "mysql.anything" both match and neither is ever created or altered.
bool reserved(const std::string& name) {
  for (const char* account : {"root", "mysql.sys", "mysql.session", "mysql.infoschema", "mariadb.sys",
                              "debian-sys-maint"})
    if (name == account) return true;
  return starts_with(name, "mysql.");
}

// mysql_native_password's form: "*" and 40 hexadecimal digits. Anything else is not put in a
// statement at all.
bool reusable_hash(const std::string& hash) {
  // 41 is the "*" plus 40 digits; isxdigit accepts both letter cases, which is why the comparison
  // with a stored hash below lowercases both sides.
  if (hash.size() != 41 || hash[0] != '*') return false;
  for (size_t i = 1; i < hash.size(); ++i)
    if (!isxdigit(static_cast<unsigned char>(hash[i]))) return false;
  return true;
}

// For user bob on localhost this gives 'bob'@'localhost', each part escaped by sql_string.
std::string account(const std::string& user, const std::string& host) { return sql_string(user) + "@" + sql_string(host); }

// The accounts of `user` on this server: host and stored hash, one per row of the output.
std::vector<std::pair<std::string, std::string>> accounts(const RootSession& root, const std::string& user) {
  // A lone empty field (no rows) is skipped, and a row without a second column gets an empty hash.
  CommandResult found = root.run("SELECT Host, authentication_string FROM mysql.user WHERE User=" + sql_string(user));
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::vector<std::string>& row : batch_rows(found.out)) {
    if (row.size() == 1 && row[0].empty()) continue;
    rows.emplace_back(std::move(row[0]), row.size() > 1 ? std::move(row[1]) : "");
  }
  return rows;
}

// The list lives in the job's saved progress, so it still answers on a later attempt of the same
// job.
bool created_by_job(Importer& importer, const std::string& user) {
  if (!importer.progress.contains("created_users")) return false;
  for (const auto& name : importer.progress["created_users"])
    if (name == user) return true;
  return false;
}

// Users whose accounts this job created: on a later attempt they are this job's to grant.
void mark_created(Importer& importer, const std::string& user) {
  // Called after each host's account; the check keeps the list free of duplicates, and saving at
  // once keeps the user marked even when the next host fails.
  if (created_by_job(importer, user)) return;
  json& list = importer.progress["created_users"];
  if (!list.is_array()) list = json::array();
  list.push_back(user);
  importer.save_progress();
}

}  // namespace

// Results are remembered per user in users_done, so each user is handled once per run.
std::vector<std::string> ensure_user(Importer& importer, const json& u) {
  if (!importer.users_done) importer.users_done.emplace();
  auto& done = *importer.users_done;
  std::string name = python_str(require(u, "user"));
  if (done.count(name)) return done[name];
  // The empty entry is set before any work: if anything below raises, later calls in this run
  // return no hosts for this user.
  done[name] = {};

  if (reserved(name)) {
    importer.L("MySQL user " + name + " is a reserved account of this server, not imported", "warn");
    return {};
  }
  std::string hash = text_or(u, "hash");
  std::string plugin = text_or(u, "plugin");
  if (plugin.empty()) plugin = "mysql_native_password";

  RootSession root(importer);
  auto existing = accounts(root, name);
  if (!existing.empty()) {
    bool ours = created_by_job(importer, name);
    std::vector<std::string> hosts;
    for (const std::string& host : MYSQL_HOSTS)
      for (const auto& [found_host, found_hash] : existing)
        if (found_host == host && (ours || (reusable_hash(hash) && to_lower_ascii(found_hash) == to_lower_ascii(hash))))
          hosts.push_back(host);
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
  // Hosts are tried in order and the first refusal stops the loop; `created` then holds the hosts
  // already made, which the generated password below brings in line.
  if (reusable_hash(hash)) {
    for (const std::string& host : MYSQL_HOSTS) {
      CommandResult made = root.run("CREATE USER " + account(name, host) + " IDENTIFIED WITH mysql_native_password AS " +
                                        sql_string(hash),
                                    true);
      if (made.code != 0) {
        importer.L("MySQL user " + name + ": " + without_secret(made.err, hash), "warn");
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
    // Raising here leaves done[name] empty, so this user's databases get no grants in this run.
    if (made.code != 0) throw Error("cannot create MySQL user " + name + ": " + without_secret(made.err, password));
    mark_created(importer, name);
  }
  importer.report["passwords"].push_back({{"type", "mysql"}, {"user", name}, {"password", password}});
  importer.L("MySQL user " + name + ": original password hash (" + plugin +
                 ") cannot be reused, NEW password set (see report). Update the app config.",
             "warn");
  done[name] = MYSQL_HOSTS;
  return MYSQL_HOSTS;
}

}  // namespace hx::import
