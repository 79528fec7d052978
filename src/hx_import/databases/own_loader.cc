// The own user's load. The user is listed in the job's progress before its password changes and
// taken off once it is restored, so an attempt that dies in between is mended by the next one.
#include "hx_import/databases/own_loader.h"

#include <vector>

#include "base/error.h"
#include "base/mysql_batch.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_import/importer.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/mysql_users.h"
#include "hx_import/passwords.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"
#include "hx_import/databases/root_session.h"

namespace hx::import {
namespace {

constexpr const char* OWN_LOADS = "mysql_own_loads";

std::string local_account(const std::string& user) { return sql_string(user) + "@'localhost'"; }

// True when the account's grants are exactly the server's USAGE line and all privileges on
// `database`.
bool holds_only(const RootSession& root, const std::string& user, const std::string& database) {
  RawResult shown = root.query_raw("SHOW GRANTS FOR " + local_account(user) + ";\n");
  if (shown.code != 0) return false;
  std::vector<std::vector<std::string>> rows = batch_rows(shown.out);
  if (rows.size() != 2) return false;
  bool usage = false, all = false;
  for (const auto& row : rows) {
    if (row.size() != 1) return false;
    usage = usage || starts_with(row[0], "GRANT USAGE ON *.* TO ");
    all = all || starts_with(row[0], "GRANT ALL PRIVILEGES ON " + grant_database(database) + ".* TO ");
  }
  return usage && all;
}

}  // namespace

std::unique_ptr<OwnLoader> OwnLoader::start(Importer& importer, const RootSession& root, const std::string& database,
                                            const std::string& user, bool mariadb) {
  if (user.empty() || !user_created_by_job(importer, user) || !holds_only(root, user, database)) return nullptr;
  RawResult found = root.query_raw("SELECT plugin, HEX(authentication_string) FROM mysql.user WHERE User=" +
                                   sql_string(user) + " AND Host='localhost';\n");
  std::vector<std::vector<std::string>> rows = batch_rows(found.out);
  if (found.code != 0 || rows.size() != 1 || rows[0].size() != 2 || rows[0][0].empty()) return nullptr;
  std::unique_ptr<OwnLoader> own(new OwnLoader(importer, root, user, mariadb));
  own->plugin_ = rows[0][0];
  own->stored_ = rows[0][1];
  enlist(importer.progress, OWN_LOADS, user);
  importer.save_progress();
  own->password_ = generated_password(24);
  CommandResult set = root.run("ALTER USER " + local_account(user) + " IDENTIFIED BY " + sql_string(own->password_), true);
  if (set.code != 0) {
    own->restored_ = true;
    unlist(importer.progress, OWN_LOADS, user);
    importer.save_progress();
    throw Error("cannot give MySQL user " + user + " the password that loads the dump: " +
                without_secret(set.err, own->password_));
  }
  return own;
}

void OwnLoader::restore() {
  if (restored_) return;
  restored_ = true;
  // The stored hash, as the server itself wrote it, under the plugin that made it. MariaDB reads
  // the hash only as a quoted text, which a plugin's hash of printable characters is.
  std::string bytes;
  for (size_t i = 0; i + 1 < stored_.size(); i += 2) bytes += static_cast<char>(std::stoi(stored_.substr(i, 2), nullptr, 16));
  std::string value = mariadb_ ? sql_string(bytes) : hex_literal(bytes);
  CommandResult set = root_.run("ALTER USER " + local_account(user_) + " IDENTIFIED WITH " + sql_name(plugin_) +
                                    " AS " + value,
                                true);
  if (set.code != 0)
    throw Error("cannot give MySQL user " + user_ + " its password back after the load: " +
                without_secret(without_secret(set.err, bytes), hex_literal(bytes)));
  unlist(importer_.progress, OWN_LOADS, user_);
  importer_.save_progress();
}

OwnLoader::~OwnLoader() {
  try {
    restore();
  } catch (...) {
  }
}

void OwnLoader::recover(Importer& importer) {
  if (!importer.progress.contains(OWN_LOADS) || !importer.progress[OWN_LOADS].is_array()) return;
  json left = importer.progress[OWN_LOADS];
  const json none = json::array();
  const json& users = importer.m.contains("db_users") && importer.m["db_users"].is_array() ? importer.m["db_users"] : none;
  for (const auto& name : left) {
    for (const json& u : users)
      if (u.is_object() && u.contains("user") && u["user"] == name) set_password_again(importer, u);
    if (name.is_string()) unlist(importer.progress, OWN_LOADS, name.get<std::string>());
    importer.save_progress();
  }
}

}  // namespace hx::import
