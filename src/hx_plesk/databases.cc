// Databases and their users: the MySQL databases of the discovered sites, their users'
// authentication plugins and password hashes, and their sizes, asked of the source's MySQL
// server under Plesk's administrator account. The password is read on the source and handed to
// the client in its environment; it never leaves the source.
#include <cctype>
#include <cstdlib>
#include <set>

#include "base/command_pages.h"
#include "base/database_names.h"
#include "base/mysql_batch.h"
#include "base/python_text.h"
#include "base/shell_quote.h"
#include "base/source_values.h"
#include "base/sql_literal.h"
#include "base/text.h"
#include "hx_plesk/scan_state.h"

namespace hx::plesk {
namespace {

constexpr int kMysqlTimeout = 120;

std::string mysql_command(const std::string& statement) {
  return "MYSQL_PWD=$(cat /etc/psa/.psa.shadow) mysql -uadmin -Ne " + shell_quote(statement);
}

// One line per matching account, the preferred host first. Older servers keep the hash in
// Password; MySQL 5.7 and later have no such column, so the second form asks without it.
// Nothing is grouped, which ONLY_FULL_GROUP_BY would refuse: the reader keeps a user's first line.
std::string users_command(const std::string& inlist) {
  std::string from = " from mysql.user where User in (" + inlist +
                     ") and Host in ('localhost','127.0.0.1','%') order by User,field(Host,'localhost','127.0.0.1','%')";
  std::string with_password =
      "select User,IFNULL(plugin,''),IF(IFNULL(authentication_string,'')='',IFNULL(Password,''),"
      "authentication_string)" + from;
  std::string without_password = "select User,IFNULL(plugin,''),IFNULL(authentication_string,'')" + from;
  return mysql_command(with_password) + " 2>/dev/null || " + mysql_command(without_password);
}

const char* const kSizes =
    "select table_schema, round(sum(data_length+index_length)/1048576,1) from information_schema.tables "
    "group by table_schema";

// Each database's own default, which the import creates its copy with.
const char* const kDefaults =
    "select SCHEMA_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME from information_schema.SCHEMATA";

// float() of the server's size text; what is no number, such as the NULL of a schema that holds
// only views, counts as nothing.
double size_of(const std::string& text) {
  std::string number = pystr::strip(text);
  if (number.empty()) return 0.0;
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  return end == number.c_str() + number.size() ? value : 0.0;
}

}  // namespace

void read_databases(ScanState& scan) {
  std::map<std::string, std::string> dbid;
  for (const Row& row : scan.batch.rows("dbs")) {
    if (row.size() < 4 || row[3] != "mysql") continue;
    auto site = scan.site_of_dom.find(row[2]);
    if (site == scan.site_of_dom.end()) continue;
    if (!database_name_may_lead(row[1])) {
      scan.warnings.push_back(database_left_out(row[1]));
      continue;
    }
    // No command to the source or here can carry it.
    if (row[1].find('\0') != std::string::npos) {
      scan.warnings.push_back("Database " + shown_value(row[1]) + " is left out: its name holds NUL");
      continue;
    }
    dbid[row[0]] = row[1];
    json entry = json::object();
    entry["key"] = "d" + std::to_string(scan.databases.size() + 1);
    entry["name"] = row[1];
    entry["site"] = scan.sites[site->second]["domain"];
    entry["dump"] = {{"mode", "remote"}, {"db", row[1]}};
    entry["size_mb"] = 0;
    scan.databases.push_back(std::move(entry));
  }

  OrderedMap<std::vector<std::string>> ulist;
  for (const Row& row : scan.batch.rows("dbusers")) {
    if (row.size() != 2) continue;
    auto name = dbid.find(row[1]);
    if (name == dbid.end()) continue;
    if (row[0].find('\0') != std::string::npos) {
      scan.warnings.push_back("Database user " + shown_value(row[0]) + " is left out: its login holds NUL");
      continue;
    }
    ulist.at_or_new(row[0]).push_back(name->second);
  }

  std::vector<std::string> literals;
  for (const std::string& login : ulist.keys) literals.push_back(sql_literal(login));
  // Each login stands in the command twice, and every quote of it grows in the shell's quoting.
  CommandPages pages = command_pages(literals, [](const std::vector<std::string>& page) {
    return batch_client_command(users_command(join(page, ",")));
  });
  for (size_t index : pages.unsendable)
    scan.warnings.push_back("Database user " + shown_value(ulist.keys[index]) + " is left out: its login is too long to ask for");
  std::set<std::string> seen;
  for (const CommandPage& page : pages.pages) {
    CommandResult answer = scan.remote.run(page.command, kMysqlTimeout);
    if (answer.code != 0) scan.warnings.push_back("Could not read the database users: " + failure_text(answer));
    for (const std::string& line : batch_lines(answer.out)) {
      std::vector<std::string> fields = batch_row(line);
      if (fields.size() != 3) continue;
      const std::vector<std::string>* dbs = ulist.find(fields[0]);
      if (!dbs || !seen.insert(fields[0]).second) continue;
      json user = json::object();
      user["user"] = fields[0];
      user["plugin"] = fields[1].empty() ? "mysql_native_password" : fields[1];
      user["hash"] = fields[2];
      user["dbs"] = *dbs;
      scan.db_users.push_back(std::move(user));
    }
  }

  // Sizes are wanted for every kept database, with users or without.
  if (scan.databases.empty()) return;
  CommandResult answer = scan.remote.run(batch_client_command(mysql_command(kSizes)), kMysqlTimeout);
  if (answer.code != 0) scan.warnings.push_back("Could not read the database sizes: " + failure_text(answer));
  std::map<std::string, std::string> sizes;
  for (const std::string& line : batch_lines(answer.out)) {
    std::vector<std::string> fields = batch_row(line);
    if (fields.size() == 2) sizes[fields[0]] = fields[1];
  }
  for (json& entry : scan.databases) {
    auto size = sizes.find(entry["name"].get<std::string>());
    entry["size_mb"] = size == sizes.end() ? 0.0 : size_of(size->second);
  }

  CommandResult defaults = scan.remote.run(batch_client_command(mysql_command(kDefaults)), kMysqlTimeout);
  if (defaults.code != 0)
    scan.warnings.push_back("Could not read the databases' default character sets: " + failure_text(defaults));
  std::map<std::string, std::pair<std::string, std::string>> found;
  for (const std::string& line : batch_lines(defaults.out)) {
    std::vector<std::string> fields = batch_row(line);
    if (fields.size() == 3 && !fields[1].empty() && !fields[2].empty()) found[fields[0]] = {fields[1], fields[2]};
  }
  // Without an answer the import takes its own default.
  for (json& entry : scan.databases) {
    auto made = found.find(entry["name"].get<std::string>());
    if (made == found.end()) continue;
    entry["charset"] = made->second.first;
    entry["collation"] = made->second.second;
  }
}

}  // namespace hx::plesk
