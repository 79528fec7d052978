// The working tables of one Plesk scan, shared by its phases in the order they run.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "hx_plesk/query_batch.h"
#include "hx_plesk/source_shell.h"

namespace hx::plesk {

// A map that keeps its keys in the order they were first entered; entering a key again
// replaces the value in place.
template <typename Value>
struct OrderedMap {
  std::vector<std::string> keys;
  std::map<std::string, Value> values;

  Value& put(const std::string& key, Value value) {
    auto [entry, added] = values.insert_or_assign(key, std::move(value));
    if (added) keys.push_back(key);
    return entry->second;
  }
  Value& at_or_new(const std::string& key) {
    auto [entry, added] = values.try_emplace(key);
    if (added) keys.push_back(key);
    return entry->second;
  }
  const Value* find(const std::string& key) const {
    auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
  }
  bool empty() const { return keys.empty(); }
};

// One row of the domains statement.
struct Domain {
  std::string id, name, htype, webspace, root, php, cert, sysuser;
};

struct Certificate {
  std::string key, cert, chain;
};

struct SystemUser {
  std::string login, home;
};

// A system user of a scanned subscription whose home belongs to one of its scanned sites.
struct PlacedUser {
  std::string login, home;
  size_t site;         // its FTP account's and cron jobs' site, an index in `sites`
  std::string subdir;  // its FTP account's folder below that site
};

// The domain filter of a scan: none, or the names a site's domain must equal.
struct DomainFilter {
  bool all = true;
  std::vector<std::string> names;  // as given, in order
  bool keeps(const std::string& domain) const;
};

struct ScanState {
  SourceShell& remote;
  DomainFilter only_domains;

  BatchResult batch;
  OrderedMap<Domain> doms;
  OrderedMap<std::vector<std::string>> aliases;
  OrderedMap<Certificate> certs;
  OrderedMap<SystemUser> sysusers;

  json warnings = json::array();
  json sites = json::array();                    // SiteEntry records
  std::set<std::string> site_user_ids;           // the system users whose rights the sites are read with
  std::map<std::string, size_t> site_of_dom;     // domain id to its site's index in `sites`
  json databases = json::array();                // DatabaseEntry records
  json db_users = json::array();                 // DbUserEntry records
  std::vector<PlacedUser> placed;                // in table order
  std::vector<std::string> logins;               // the placed users' logins, each once
  json ftp = json::array();                      // FtpEntry records
  json cron = json::array();                     // CronEntry records

  ScanState(SourceShell& remote, DomainFilter filter) : remote(remote), only_domains(std::move(filter)) {}
};

// Why a row of the domains statement is not taken (a name DNS cannot carry, NUL in a value, a
// control character in the document root), or "" when it is.
std::string domain_fault(const Row& row);

// The tables of the configuration: domains, aliases, certificates and system users.
void read_configuration(ScanState& scan);

// Each phase after the configuration, in the order the scan runs them.
void discover_sites(ScanState& scan);
void probe_sites(ScanState& scan);
void read_databases(ScanState& scan);
void place_system_users(ScanState& scan);
void read_ftp_accounts(ScanState& scan);
void read_cron_jobs(ScanState& scan);

// The system user of the domain's subscription: that of its hosting, else that of its
// subscription's main domain; nullptr when the table holds neither.
const SystemUser* subscription_user(const ScanState& scan, const Domain& row, std::string* id = nullptr);

// The folder of the domain's webspace (subscription): the home of its subscription's system user
// without trailing "/", wherever the server keeps its vhosts; "" when that user is not known or
// its home is "/". The copy reads the site's files only from inside it; it bounds a run
// directory, and holds the homes of the subscription's other system users.
std::string webspace_folder(const ScanState& scan, const Domain& row);

// A path without its trailing "/" characters.
std::string without_trailing_slashes(const std::string& path);

// `folder` is `path` or holds it; neither has trailing "/" characters.
bool at_or_below(const std::string& path, const std::string& folder);

// The logins as words of one shell command line, each quoted.
std::string quoted_logins(const std::vector<std::string>& logins);

// Why a command after the batch gave no usable answer: its error output, or its exit status.
std::string failure_text(const CommandResult& answer);

}  // namespace hx::plesk
