// The account's MySQL dumps and the users granted them, with their source hashes.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/error.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_cpanel/account.h"
#include "hx_maildns/archive_paths.h"

namespace hx::cpanel {
namespace {

// Megabytes rounded to one decimal as Python's round(x, 1) rounds the exact binary value.
double megabytes(long long bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return std::strtod(text, nullptr);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

void list_databases(Account& account) {
  const std::string dir = account.root + "/mysql";
  std::vector<std::string> paths;
  if (account.inside(dir))
    paths = maildns::wildcard_children(dir, [](const std::string& name) { return ends_with(name, ".sql"); }, false);
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    std::string file = path.substr(path.rfind('/') + 1);
    std::string name = file.substr(0, file.size() - 4);
    if (name == "roundcube" || name == "horde" || name == "cphulkd") continue;
    if (!account.inside(path)) {
      account.warn("Database dump " + file + " leads outside the backup, skipped");
      continue;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) raise_errno(path);
    json entry = json::object();
    entry["key"] = "d" + std::to_string(account.databases.size() + 1);
    entry["name"] = name;
    entry["site"] = account.main_domain.value_or("");
    entry["dump"] = {{"mode", "local"}, {"file", path}};
    entry["size_mb"] = megabytes(st.st_size);
    account.databases.push_back(entry);
  }
}

void read_db_users(Account& account) {
  std::vector<std::string> names;
  for (const json& database : account.databases) names.push_back(database["name"].get<std::string>());
  std::string text;
  if (std::optional<std::string> content = read_account_file(account, account.root + "/mysql.sql"))
    text = decode_replace(*content);

  static const Regex password("TO '([^']+)'@'([^']+)' IDENTIFIED BY PASSWORD '([^']+)'");
  static const Regex create_user("CREATE USER '([^']+)'@'([^']+)' IDENTIFIED WITH '?(\\w+)'? AS ('[^']*'|0x[0-9A-Fa-f]+)");
  static const Regex grant("GRANT (.+?) ON `([^`]+)`\\.\\* TO '([^']+)'@'([^']+)'");

  std::vector<std::string> order;
  std::map<std::string, json> users;
  auto insert = [&](const std::string& user, const std::string& hash, const std::string& plugin) {
    if (users.count(user)) return;
    order.push_back(user);
    users[user] = {{"user", user}, {"hash", hash}, {"plugin", plugin}, {"dbs", json::array()}};
  };
  for (const Match& m : password.find_all(text)) insert(m[1], m[3], "mysql_native_password");
  for (const Match& m : create_user.find_all(text)) {
    std::string hash = m[4];
    size_t first = hash.find_first_not_of('\'');
    hash = first == std::string::npos ? "" : hash.substr(first, hash.find_last_not_of('\'') - first + 1);
    insert(m[1], hash, m[3]);
  }
  for (const Match& m : grant.find_all(text)) {
    std::string database = replace_all(replace_all(m[2], "\\_", "_"), "\\%", "%");
    auto user = users.find(m[3]);
    if (user == users.end() || std::find(names.begin(), names.end(), database) == names.end()) continue;
    json& dbs = user->second["dbs"];
    if (std::find(dbs.begin(), dbs.end(), database) == dbs.end()) dbs.push_back(database);
  }
  for (const std::string& user : order)
    if (!users[user]["dbs"].empty()) account.db_users.push_back(users[user]);
}

}  // namespace hx::cpanel
