// The half-loaded databases' grants: found in the server's own table of database grants, in the
// form that the import grants them and as the bare name, and revoked account by account.
#include "hx_import/databases/half_loaded.h"

#include "base/error.h"
#include "base/mysql_batch.h"
#include "base/text.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/root_session.h"
#include "hx_import/progress_lists.h"

namespace hx::import {
namespace {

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

}  // namespace hx::import
