// The last steps of the parse: mailboxes and zones, leftover home folders, the .htaccess note
// and the manifest itself.
#include <algorithm>

#include "base/files.h"
#include "hx_cpanel/account.h"
#include "hx_cpanel/constants.h"
#include "hx_cpanel/disk_usage.h"
#include "hx_maildns/archive_paths.h"
#include "hx_maildns/cpanel_readers.h"

namespace hx::cpanel {
namespace {

void warn_leftover_folders(Account& account) {
  // Only the home copy's own top-level entries are checked, and only when the copy is a folder
  // inside the account.
  const std::string copy = account.root + "/homedir";
  if (!maildns::path_is_dir(copy) || !account.inside(copy)) return;
  std::vector<std::string> roots;
  // Trailing slashes are stripped, so a root written as /home/u/shop/ still matches the folder
  // "shop".
  for (const json& site : account.sites) roots.push_back(strip_trailing_slashes(site["docroot_src"].get<std::string>()));
  std::vector<std::string> names = list_dir(copy);
  // Sorted so that the warnings come out in name order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name[0] == '.' || known_home_folder(name)) continue;
    // Only a root that is exactly home/name spares a folder; a site at /home/u/sites/a does not
    // spare "sites".
    if (std::find(roots.begin(), roots.end(), account.home + "/" + name) != roots.end()) continue;
    const std::string path = copy + "/" + name;
    if (!maildns::path_is_dir(path) || !account.inside(path)) continue;
    account.warn("Home folder \"" + name + "\" (" + std::to_string(disk_usage_mb(path, {})) +
                 " MB) is not part of any website and is not imported");
  }
}

}  // namespace

json assemble_manifest(Account& account) {
  // Every read below must finish its warnings before account.warnings is moved into the manifest;
  // a warning added after that would not reach it.
  maildns::SkipWarning warn = [&account](const std::string& text) { account.warn(text); };
  json mailboxes = maildns::cpanel_mail(account.root, warn);
  json zones = maildns::cpanel_zones(account.root, warn);
  json mail = json::array(), dns = json::array();
  // mail and dns hold only the addresses and domains; the full records go under mailboxes and
  // zones.
  for (const json& box : mailboxes) mail.push_back(box["address"]);
  for (const json& zone : zones) dns.push_back(zone["domain"]);

  warn_leftover_folders(account);
  // This reads account.sites, so it must run before the sites are moved out below. Only sites with
  // an .htaccess and no detected app count.
  bool rewrite_rules = std::any_of(account.sites.begin(), account.sites.end(), [](const json& site) {
    return site["has_htaccess"].get<bool>() && site["app"].get<std::string>().empty();
  });
  if (rewrite_rules)
    account.warn("Some sites use .htaccess. aaPanel runs Nginx: review rewrite rules for those sites after import.");

  json manifest = json::object();
  manifest["source"] = "cpanel";
  manifest["label"] = "cPanel account " + account.user + " (" + account.main_domain.value_or("") + ")";
  manifest["account"] = account.user;
  manifest["home"] = account.home;
  // The moves leave the account's lists moved-from, so the account is spent once the manifest is
  // built.
  manifest["sites"] = std::move(account.sites);
  manifest["databases"] = std::move(account.databases);
  manifest["db_users"] = std::move(account.db_users);
  manifest["ftp"] = std::move(account.ftp);
  manifest["cron"] = std::move(account.cron);
  manifest["mail"] = std::move(mail);
  manifest["dns"] = std::move(dns);
  manifest["warnings"] = std::move(account.warnings);
  manifest["mailboxes"] = std::move(mailboxes);
  manifest["zones"] = std::move(zones);
  return manifest;
}

}  // namespace hx::cpanel
