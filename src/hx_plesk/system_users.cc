// The system users whose FTP accounts and cron jobs a scan takes: those of the scanned
// subscriptions (the webspace, their subscription user's home, holds their home), each with the
// scanned site that its home belongs to. The users of other subscriptions are never asked for.
#include <set>

#include "base/source_values.h"
#include "base/text.h"
#include "hx_plesk/scan_state.h"

namespace hx::plesk {

std::string without_trailing_slashes(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  return end == std::string::npos ? "" : path.substr(0, end + 1);
}

bool at_or_below(const std::string& path, const std::string& folder) {
  return path == folder || starts_with(path, folder + "/");
}

void place_system_users(ScanState& scan) {
  // Each site's webspace, the home of the system user that its files are read as.
  std::vector<std::string> webspaces;
  for (const json& site : scan.sites)
    webspaces.push_back(without_trailing_slashes(site["sysuser_home"].get_ref<const std::string&>()));
  std::set<std::string> asked;
  for (const std::string& id : scan.sysusers.keys) {
    const SystemUser& user = *scan.sysusers.find(id);
    const std::string& home = user.home;
    std::string h = without_trailing_slashes(home);
    std::optional<size_t> best;
    std::optional<size_t> main_site;
    std::string sub;
    bool in_scanned_webspace = false;
    for (size_t index = 0; index < scan.sites.size(); ++index) {
      const json& site = scan.sites[index];
      if (h.empty() || webspaces[index].empty() || !at_or_below(h, webspaces[index])) continue;
      in_scanned_webspace = true;
      const std::string& stored = site["files"]["src"].get_ref<const std::string&>();
      std::string src = without_trailing_slashes(stored);
      if (at_or_below(src, h)) {
        // Of the sites in the home, the one with the shortest folder, unless the home lies in one.
        if (!best || src.size() < scan.sites[*best]["files"]["src"].get_ref<const std::string&>().size()) {
          best = index;
          sub = "";
        }
        if (site["plesk_webspace"] == "0") main_site = index;
      } else if (starts_with(home, src + "/")) {
        best = index;
        sub = home.substr(src.size() + 1);
      }
    }
    if (!in_scanned_webspace) {
      // The user that a scanned site is read as, with a home that holds no folder.
      if (scan.site_user_ids.count(id))
        scan.warnings.push_back("System user " + shown_value(user.login) + " (home " + shown_value(home) +
                                ") is left out, with its FTP account and cron jobs: its home is no webspace folder");
      continue;
    }
    if (!best) {
      scan.warnings.push_back("System user " + shown_value(user.login) + " (home " + shown_value(home) +
                              ") is left out, with its FTP account and cron jobs: its home is in no scanned site");
      continue;
    }
    // A home that holds several sites of the subscription, its main site among them, is the
    // subscription's own: its FTP login and its jobs are the main site's.
    size_t site = sub.empty() && main_site ? *main_site : *best;
    scan.placed.push_back(PlacedUser{user.login, home, site, sub});
    if (asked.insert(user.login).second) scan.logins.push_back(user.login);
  }
}

}  // namespace hx::plesk
