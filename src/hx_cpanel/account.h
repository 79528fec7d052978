// The account context that the steps of one parse share, and the steps in the order they run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json_file.h"
#include "hx_cpanel/yaml_loader.h"

namespace hx::cpanel {

struct DomainEntry {
  std::string domain;
  std::string udname;
  std::vector<std::string> extra;
};

struct Account {
  std::string root;       // as given
  std::string real_root;  // with every link resolved
  std::string real_home_copy;  // root + "/homedir", resolved
  std::string user;
  json cpfile = json::object();
  std::string home;
  std::optional<std::string> main_domain;
  std::vector<std::pair<std::string, std::string>> addons;
  std::vector<std::string> parked;
  std::vector<std::string> subs;
  std::vector<DomainEntry> raw;
  json warnings = json::array();
  json sites = json::array();
  json databases = json::array();
  json db_users = json::array();
  json ftp = json::array();
  json cron = json::array();

  // True when `path` resolves to a place at or below the account's root.
  bool inside(const std::string& path) const;
  void warn(const std::string& text) { warnings.push_back(text); }
  // A file of the account left unread is reported and then treated as absent.
  void skipped(const SkippedFile& file) { warn(skipped_file_warning(root, file)); }
};

// Steps 1 to 4: the account file, the home, the domain layout and the domain entries.
void read_identity(Account& account);
void read_domain_entries(Account& account);

// Step 5 for one entry: document root, aliases, certificate and the site record.
void add_site(Account& account, size_t position, const DomainEntry& entry);

// Steps 6 and 7.
void mark_nested_roots(json& sites);
void measure_sites(json& sites);

// Steps 8 to 11.
void list_databases(Account& account);
void read_db_users(Account& account);
void read_ftp_accounts(Account& account);
void read_cron(Account& account);

// Steps 12 to 15: mailboxes and zones, leftover home folders, the .htaccess note, the manifest.
json assemble_manifest(Account& account);

// Helpers shared by the steps.
std::string text_of(const YamlValue& value);  // a scalar's text, as str() gives it
std::string strip_trailing_slashes(const std::string& path);
bool host_name(const std::string& name);
// The whole file at `path` when it exists and resolves inside the account; a file left unread
// is a warning and nothing, one that cannot be read raises.
std::optional<std::string> read_account_file(Account& account, const std::string& path);
// The YAML document at `path` as read_yaml gives it, when it resolves inside the account; an
// empty mapping otherwise, with a warning for a file left unread.
YamlDocument account_yaml(Account& account, const std::string& path);

}  // namespace hx::cpanel
