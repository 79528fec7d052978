// The target check: for every item of a job's manifest, what this server holds under its name and
// what an import would do with it (the import's own existing-name decisions), and whether the
// chosen items fit the free space of the file systems that will hold them. It writes nothing.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json_file.h"

namespace hx::import {

// What this server holds, read once per kind by the caller. A kind whose service could not be
// read carries the reason, which the import would then fail its items with.
struct TargetHoldings {
  std::set<std::string> sites;        // aaPanel's site names
  std::set<std::string> ftp_logins;   // aaPanel's FTP logins
  std::optional<std::string> mysql_failure;
  std::map<std::string, long long> schemas;  // each database and its number of tables
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> mysql_accounts;  // user: (host, hash)
  std::string mysql_datadir;
  std::optional<std::string> mail_failure;
  std::set<std::string> mailboxes;
  std::string mail_store;
  std::optional<std::string> dns_failure;
  std::set<std::string> zones;
};

// The statements whose answer `read_mysql_holdings` reads: the databases with their tables, the
// accounts with their hashes, and the data directory, in one client run.
extern const char* const MYSQL_HOLDINGS_QUERY;
void read_mysql_holdings(const std::string& output, TargetHoldings& held);

// The items of `manifest` with their outcomes, given the job's progress record.
json target_items(const json& manifest, const json& progress, const TargetHoldings& held);

// The space answer over the chosen items (`selection`, or every item where it chooses nothing),
// leaving out what an earlier attempt finished: one record per file system, and whether all fit.
json target_space(const json& manifest, const json& selection, const json& progress, const TargetHoldings& held);

}  // namespace hx::import
