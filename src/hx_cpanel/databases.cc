// The account's MySQL dumps and the users granted them, with their source hashes.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/database_names.h"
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

struct Grant {
  std::string database;
  std::string user;
};

// The part of a grant after its privileges, at `at`: " ON `db`.* TO 'user'@'host'". Each name
// runs to the next quote of its kind, as [^`]+ and [^']+ would take it; its end, or nothing.
std::optional<size_t> grant_tail(std::string_view text, size_t at, Grant& grant) {
  auto literal = [&](std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  };
  auto name_until = [&](char quote, std::string* name) {
    size_t end = text.find(quote, at);
    if (end == std::string_view::npos || end == at) return false;
    if (name) *name = std::string(text.substr(at, end - at));
    at = end;
    return true;
  };
  if (literal(" ON `") && name_until('`', &grant.database) && literal("`.* TO '") &&
      name_until('\'', &grant.user) && literal("'@'") && name_until('\'', nullptr) && literal("'"))
    return at;
  return std::nullopt;
}

// Every "GRANT <privileges> ON `db`.* TO 'user'@'host'" of the text, without overlap, as a
// search for the shortest privileges on the line of GRANT finds them. The grant's tail is
// looked for once per place, whatever the number of GRANTs before it: a long line of GRANTs
// that no ON follows costs one pass, not one per GRANT.
std::vector<Grant> grants(std::string_view text) {
  constexpr size_t kNowhere = std::string_view::npos;
  std::vector<Grant> found;
  bool looked = false;
  size_t tail = kNowhere;  // the first place at or after the last look where a tail matches
  size_t tail_end = 0;
  Grant tail_grant;
  size_t line_end = 0;  // where the line of the last GRANT ends
  size_t at = 0;
  while ((at = text.find("GRANT ", at)) != kNowhere) {
    size_t privileges = at + 6;
    if (line_end < privileges) {
      line_end = text.find('\n', privileges);
      if (line_end == kNowhere) line_end = text.size();
    }
    // The privileges are at least one character, so the tail starts one further at least.
    size_t from = privileges + 1;
    if (!looked || (tail != kNowhere && tail < from)) {
      looked = true;
      for (tail = text.find(" ON `", from); tail != kNowhere; tail = text.find(" ON `", tail + 1)) {
        Grant grant;
        if (std::optional<size_t> end = grant_tail(text, tail, grant)) {
          tail_grant = std::move(grant);
          tail_end = *end;
          break;
        }
      }
    }
    if (tail == kNowhere) break;
    if (tail > line_end) {
      ++at;
      continue;
    }
    found.push_back(tail_grant);
    at = tail_end;
  }
  return found;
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
    if (!database_name_may_lead(name)) {
      account.warn(database_left_out(name));
      continue;
    }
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
  for (const Grant& grant : grants(text)) {
    std::string database = replace_all(replace_all(grant.database, "\\_", "_"), "\\%", "%");
    auto user = users.find(grant.user);
    if (user == users.end() || std::find(names.begin(), names.end(), database) == names.end()) continue;
    json& dbs = user->second["dbs"];
    if (std::find(dbs.begin(), dbs.end(), database) == dbs.end()) dbs.push_back(database);
  }
  for (const std::string& user : order)
    if (!users[user]["dbs"].empty()) account.db_users.push_back(users[user]);
}

}  // namespace hx::cpanel
