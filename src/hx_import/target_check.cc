// The target check's items and space, over what the caller read of this server.
#include "hx_import/target_check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cmath>

#include "base/files.h"
#include "base/mysql_batch.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_import/databases/mysql_users.h"
#include "hx_import/existing_names.h"
#include "hx_import/importer.h"
#include "hx_import/item_outcomes.h"
#include "hx_import/platform/layout.h"
#include "hx_import/progress_lists.h"
#include "hx_import/sites/site_names.h"

namespace hx::import {
namespace {

// Gives "" when the item is not an object, lacks `key`, or its value is falsy by `python_truth`,
// so an absent, null, empty or zero value all look the same to callers.
std::string text_of(const json& item, const char* key) {
  if (!item.is_object() || !item.contains(key) || !python_truth(item[key])) return "";
  return python_str(item[key]);
}

// A missing key or a non-array value yields one shared static empty array. Callers can iterate
// without checking, and the returned reference stays valid for the whole run.
const json& list_of(const json& record, const char* key) {
  static const json none = json::array();
  return record.is_object() && record.contains(key) && record[key].is_array() ? record[key] : none;
}

// Builds one answer record. Its key is copied from the item, or null when the item has none;
// `target_items` overwrites it for MySQL users.
json answer(const json& item, const char* kind, const ExistingOutcome& found) {
  json entry = json::object();
  entry["key"] = item.is_object() && item.contains("key") ? item["key"] : json(nullptr);
  entry["kind"] = kind;
  entry["exists"] = found.exists;
  entry["outcome"] = found.outcome;
  entry["why"] = found.why;
  return entry;
}

// The failure of an item as the run loop logs it.
ExistingOutcome failed(const char* kind, const json& item, const std::string& error, bool exists) {
  ExistingOutcome found;
  found.exists = exists;
  found.outcome = "fail";
  found.why = failure_line(kind, item, error);
  return found;
}

// Turns a "fail" outcome's reason into the full `failure_line` text, keeping `exists`. Other
// outcomes pass through unchanged.
ExistingOutcome as_logged(const char* kind, const json& item, ExistingOutcome found) {
  if (found.outcome == "fail") return failed(kind, item, found.why, found.exists);
  return found;
}

// The domain must be a JSON string that `site_host_name` accepts, else the item fails with exists
// false. It is lower-cased before lookup, so "Example.COM" is checked as "example.com" in
// `held.sites` and as WWWROOT/example.com on disk.
ExistingOutcome site(const json& item, const json& progress, const TargetHoldings& held) {
  const json& named = item.is_object() && item.contains("domain") ? item["domain"] : json(nullptr);
  std::string given = python_str(named);
  if (!named.is_string() || !site_host_name(given)) return failed("sites", item, "Invalid domain name for a site: " + given, false);
  std::string domain = to_lower_ascii(given);
  std::string path = WWWROOT + "/" + domain;
  bool registered = held.sites.count(domain) != 0;
  bool present = exists(path) || is_dir(path);
  // A folder counts as taken only when no site is registered under the name, the path exists,
  // `site_folder_ours` does not claim it for this job, and it has entries. An empty leftover
  // folder is not taken.
  bool taken = !registered && present && !site_folder_ours(progress, path) && !list_dir(path).empty();
  return as_logged("sites", item, site_outcome(domain, path, registered,
                                               registered && listed(progress, "created_sites", domain), taken));
}

ExistingOutcome database(const json& item, const json& progress, const TargetHoldings& held) {
  // A MySQL read failure fails every database item with the same reason.
  if (held.mysql_failure) return failed("databases", item, *held.mysql_failure, false);
  std::string name = text_of(item, "name");
  auto schema = held.schemas.find(name);
  bool present = schema != held.schemas.end();
  // The table count goes in as text, "0" for a schema that is absent. The outcome's `exists` is
  // then replaced by whether the schema was found.
  ExistingOutcome found = database_outcome(name, listed(progress, "created_dbs", name),
                                           present ? std::to_string(schema->second) : "0", present);
  found.exists = present;
  return as_logged("databases", item, found);
}

ExistingOutcome mysql_user(const json& user, const json& progress, const TargetHoldings& held) {
  std::string name = text_of(user, "user");
  auto accounts = held.mysql_accounts.find(name);
  // A user missing from the accounts, or any MySQL read failure, gives a default outcome rather
  // than a failure, unlike databases. Only found accounts get "keep", with the reason built from
  // their (host, hash) pairs.
  if (held.mysql_failure || accounts == held.mysql_accounts.end()) return {};
  ExistingOutcome found;
  found.exists = true;
  found.outcome = "keep";
  found.why = existing_user(name, accounts->second, listed(progress, "created_users", name), text_of(user, "hash")).why;
  return found;
}

ExistingOutcome ftp(const json& item, const TargetHoldings& held) {
  std::string login;
  try {
    // `ftp_login` may throw. Its message becomes the item's failure, with exists false.
    login = ftp_login(text_of(item, "user"));
  } catch (const std::exception& e) {
    return failed("ftp", item, e.what(), false);
  }
  return ftp_outcome(login, held.ftp_logins.count(login) != 0);
}

ExistingOutcome mailbox(const json& item, const json& progress, const TargetHoldings& held) {
  // A mail read failure fails every mailbox with that reason before any lookup.
  if (held.mail_failure) return failed("mailboxes", item, *held.mail_failure, false);
  std::string address = text_of(item, "address");
  return mailbox_outcome(address, held.mailboxes.count(address) != 0,
                         mailbox_adopted(progress, address, text_of(item, "domain"), text_of(item, "user")));
}

ExistingOutcome zone(const json& item, const json& progress, const TargetHoldings& held) {
  // A DNS read failure likewise fails every zone.
  if (held.dns_failure) return failed("zones", item, *held.dns_failure, false);
  std::string domain = text_of(item, "domain");
  return zone_outcome(domain, held.zones.count(domain) != 0, zone_ours(progress, domain));
}

// Looks up "kind:key" in the progress "done" list. For example, kind "sites" and key 3 gives
// "sites:3". An item without a key is never done.
bool done_before(const json& progress, const std::string& kind, const json& item) {
  if (!item.is_object() || !item.contains("key")) return false;
  return listed(progress, "done", kind + ":" + python_str(item["key"]));
}

// The mount point that holds `path` (its nearest existing folder): the last folder on the way
// up that is on the same device.
std::optional<std::pair<std::string, dev_t>> mount_of(std::string path) {
  struct stat st;
  while (stat(path.c_str(), &st) != 0) {
    if (path.size() <= 1) return std::nullopt;
    size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  // The second loop climbs while the parent is on the same device. If /www is its own file system,
  // "/" differs in st_dev, so the answer is "/www".
  dev_t device = st.st_dev;
  while (path != "/") {
    size_t slash = path.find_last_of('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat up;
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != device) break;
    path = parent;
  }
  return std::make_pair(path, device);
}

// A missing, non-numeric, NaN, infinite, zero or negative size counts as 0 MB.
double size_of(const json& item) {
  if (!item.is_object() || !item.contains("size_mb") || !item["size_mb"].is_number()) return 0;
  double size = item["size_mb"].get<double>();
  return std::isfinite(size) && size > 0 ? size : 0;
}

}  // namespace

// Each statement's rows start with a tag so one client run can be told apart row by row. The LEFT
// JOIN keeps schemas with no tables, giving count 0. The hash is hex-encoded so it stays one
// field.
const char* const MYSQL_HOLDINGS_QUERY =
    "SELECT 'schema', s.SCHEMA_NAME, COUNT(t.TABLE_NAME) FROM information_schema.SCHEMATA s LEFT JOIN "
    "information_schema.TABLES t ON t.TABLE_SCHEMA = s.SCHEMA_NAME GROUP BY s.SCHEMA_NAME;\n"
    "SELECT 'account', User, Host, HEX(authentication_string) FROM mysql.user;\n"
    "SELECT 'datadir', @@datadir;\n";

// Rows are matched by tag and exact column count; anything else is ignored. A user on several
// hosts gets one (host, hash) pair per host. A hash that `from_hex` rejects is stored as "".
void read_mysql_holdings(const std::string& output, TargetHoldings& held) {
  for (const std::vector<std::string>& row : batch_rows(output)) {
    if (row.size() == 3 && row[0] == "schema") {
      held.schemas[row[1]] = std::stoll(row[2]);
    } else if (row.size() == 4 && row[0] == "account") {
      std::optional<std::string> stored = from_hex(row[3]);
      held.mysql_accounts[row[1]].emplace_back(row[2], stored ? *stored : "");
    } else if (row.size() == 2 && row[0] == "datadir") {
      held.mysql_datadir = row[1];
    }
  }
}

// An item that an earlier attempt of this job finished is passed over by the next one without a
// word, whatever this server holds now.
ExistingOutcome unless_done(const json& progress, const char* kind, const json& item, ExistingOutcome found) {
  // The skip outcome keeps `exists` but carries an empty reason.
  if (!done_before(progress, kind, item)) return found;
  ExistingOutcome finished;
  finished.exists = found.exists;
  finished.outcome = "skip";
  return finished;
}

// Kinds are answered in fixed order: sites, databases, MySQL users, FTP, cron, mailboxes, zones.
// Every kind except MySQL users passes through `unless_done`.
json target_items(const json& manifest, const json& progress, const TargetHoldings& held) {
  json items = json::array();
  for (const json& item : list_of(manifest, "sites"))
    items.push_back(answer(item, "site", unless_done(progress, "sites", item, site(item, progress, held))));
  for (const json& item : list_of(manifest, "databases"))
    items.push_back(answer(item, "database", unless_done(progress, "databases", item, database(item, progress, held))));
  // MySQL users are never checked against the done list. Their key is the "user" field, not "key".
  for (const json& user : list_of(manifest, "db_users")) {
    json entry = answer(user, "mysql_user", mysql_user(user, progress, held));
    entry["key"] = user.is_object() && user.contains("user") ? user["user"] : json(nullptr);
    items.push_back(entry);
  }
  for (const json& item : list_of(manifest, "ftp"))
    items.push_back(answer(item, "ftp", unless_done(progress, "ftp", item, ftp(item, held))));
  // A cron entry's line is known only once its schedule and command are made for this server's
  // cron, in the import: it is checked there.
  for (const json& item : list_of(manifest, "cron"))
    items.push_back(answer(item, "cron", unless_done(progress, "cron", item, ExistingOutcome())));
  for (const json& item : list_of(manifest, "mailboxes"))
    items.push_back(answer(item, "mailbox", unless_done(progress, "mailboxes", item, mailbox(item, progress, held))));
  for (const json& item : list_of(manifest, "zones"))
    items.push_back(answer(item, "zone", unless_done(progress, "zones", item, zone(item, progress, held))));
  return items;
}

// When any kind's selection list is non-empty, only selected keys count for every kind, so a kind
// with an empty list then needs nothing. Keys compare by their JSON text, so 3 and "3" differ.
json target_space(const json& manifest, const json& selection, const json& progress, const TargetHoldings& held) {
  bool chooses = false;
  for (const auto& kind : KINDS) chooses = chooses || !list_of(selection, kind.name).empty();
  struct Holder {
    const char* kind;
    const char* holds;
    std::string path;
  };
  // Holders with an empty path are skipped, for example a data directory or mail store that was
  // not read.
  std::vector<Holder> holders = {{"sites", "sites", WWWROOT}, {"databases", "databases", held.mysql_datadir},
                                 {"mailboxes", "mail", held.mail_store}};
  json space = json::array();
  // Maps a device to its record's index, so holders on one file system share a record and add up
  // their need.
  std::map<dev_t, size_t> by_device;
  std::vector<double> needed_on;  // each file system's need, unrounded
  for (const Holder& holder : holders) {
    if (holder.path.empty()) continue;
    std::set<std::string> keys;
    for (const json& key : list_of(selection, holder.kind)) keys.insert(key.dump());
    double needed = 0;
    for (const json& item : list_of(manifest, holder.kind)) {
      if (chooses && !(item.is_object() && item.contains("key") && keys.count(item["key"].dump()))) continue;
      if (done_before(progress, holder.kind, item)) continue;
      needed += size_of(item);
    }
    std::optional<std::pair<std::string, dev_t>> mount = mount_of(holder.path);
    // A holder whose mount cannot be found drops its need entirely.
    if (!mount) continue;
    auto known = by_device.find(mount->second);
    if (known == by_device.end()) {
      struct statvfs fs;
      // Free space counts blocks available to unprivileged users. For example, 1,000,000 blocks of
      // 4096 bytes is 3906.25 MB, floored to 3906. A failed `statvfs` gives 0, so any positive
      // need then does not fit.
      double free_mb = statvfs(mount->first.c_str(), &fs) == 0
                           ? static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / (1024.0 * 1024.0)
                           : 0;
      by_device[mount->second] = space.size();
      needed_on.push_back(0);
      space.push_back({{"path", mount->first}, {"holds", json::array()}, {"needed_mb", 0.0},
                       {"free_mb", std::floor(free_mb)}, {"fits", true}});
      known = by_device.find(mount->second);
    }
    json& entry = space[known->second];
    entry["holds"].push_back(holder.holds);
    // The running total stays unrounded for the fit test. The reported need rounds up to one
    // decimal, so 12.31 shows as 12.4.
    double total = needed_on[known->second] += needed;
    entry["needed_mb"] = std::ceil(total * 10) / 10;
    entry["fits"] = total <= entry["free_mb"].get<double>();
  }
  // The answer fits only when every record fits; an empty list fits.
  bool fits = true;
  for (const json& entry : space) fits = fits && entry["fits"].get<bool>();
  return {{"space", space}, {"fits", fits}};
}

}  // namespace hx::import
