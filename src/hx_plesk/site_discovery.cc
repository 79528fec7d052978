// Site discovery: one site per hosted domain with a document root of its own. A domain whose
// document root an earlier site already has is folded into that site's aliases. Main domains
// come first, so a webspace's own domain keeps its root against the domains added to it.
#include <algorithm>

#include "base/error.h"
#include "base/python_text.h"
#include "base/text.h"
#include "hx_common/source_text.h"
#include "hx_plesk/scan_state.h"

namespace hx::plesk {
namespace {

// os.path.dirname and the name after the last "/".
std::string parent_of(const std::string& path) {
  // The head up to and including the last "/", trimmed of trailing slashes unless it is only
  // slashes: "/srv/a/httpdocs" gives "/srv/a", "/httpdocs" gives "/", and a path with no "/" gives
  // "".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = path.substr(0, slash + 1);
  if (head.find_first_not_of('/') == std::string::npos) return head;
  return without_trailing_slashes(head);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::optional<std::string>> candidates(const std::vector<std::string>& names) {
  return std::vector<std::optional<std::string>>(names.begin(), names.end());
}

std::vector<std::string> alias_names(const ScanState& scan, const Domain& row) {
  const std::vector<std::string>* names = scan.aliases.find(row.id);
  return names ? *names : std::vector<std::string>{};
}

json ssl_of(ScanState& scan, const Domain& row) {
  const Certificate* c = scan.certs.find(row.cert);
  // JSON null means no SSL: the domain's certificate id is not in the table, or its key or
  // certificate text is empty.
  if (!c || c->key.empty() || c->cert.empty()) return nullptr;
  if (common::split_pem(c->key).key.empty()) {
    // Nothing could serve the certificate with that key.
    scan.warnings.push_back(row.name + ": the private key of its certificate is not in PEM form, "
                            "so the site is imported without SSL");
    return nullptr;
  }
  json ssl = {{"key", c->key}, {"cert", c->cert}, {"chain", c->chain}};
  // Fields that cert_info reads from the certificate are added beside key, cert and chain,
  // replacing any of the same name; when it reads nothing the record keeps only those three.
  if (std::optional<json> info = common::cert_info(c->cert))
    for (const auto& [name, value] : info->items()) ssl[name] = value;
  return ssl;
}

}  // namespace

const SystemUser* subscription_user(const ScanState& scan, const Domain& row, std::string* id) {
  const Domain* holder = &row;
  const SystemUser* user = scan.sysusers.find(row.sysuser);
  // Webspace "0" marks a main domain, so only a domain added to a webspace falls back to its main
  // domain's user, and only when that main domain is in the table.
  if (!user && row.webspace != "0")
    if (const Domain* main = scan.doms.find(row.webspace)) {
      holder = main;
      user = scan.sysusers.find(main->sysuser);
    }
  // `id` is written only when a user is found, with the sysuser column of the row that supplied
  // it, the domain's own or its main domain's.
  if (user && id) *id = holder->sysuser;
  return user;
}

std::string webspace_folder(const ScanState& scan, const Domain& row) {
  const SystemUser* user = subscription_user(scan, row);
  return user ? without_trailing_slashes(user->home) : "";
}

void discover_sites(ScanState& scan) {
  std::vector<const Domain*> rows;
  for (const std::string& id : scan.doms.keys) rows.push_back(scan.doms.find(id));
  // Main domains (webspace "0") come before added ones, then by name, and rows equal on both keep
  // table order; so main "z.com" is placed before added "a.com" and claims a shared root first.
  std::stable_sort(rows.begin(), rows.end(), [](const Domain* a, const Domain* b) {
    bool a_added = a->webspace != "0", b_added = b->webspace != "0";
    if (a_added != b_added) return !a_added;
    return a->name < b->name;
  });

  std::map<std::string, size_t> by_root;
  for (const Domain* row : rows) {
    // The filter applies before a root is claimed, so a domain left out never takes a root from
    // one that is kept.
    if (row->htype != "vrt_hst" || row->root.empty()) continue;
    if (!scan.only_domains.keeps(row->name)) continue;
    std::string www = without_trailing_slashes(row->root);

    if (auto taken = by_root.find(www); taken != by_root.end()) {
      json& site = scan.sites[taken->second];
      // The folded domain brings its bare name, its www name and its own aliases, cleaned against
      // the owning site's domain.
      std::vector<std::string> names = {row->name, "www." + row->name};
      for (const std::string& alias : alias_names(scan, *row)) names.push_back(alias);
      for (const std::string& alias : common::clean_aliases(site["domain"].get<std::string>(), candidates(names)))
        site["aliases"].push_back(alias);
      scan.warnings.push_back(row->name + " shares its document root with " + site["domain"].get<std::string>() +
                              ", imported as an alias");
      continue;
    }

    std::string base = base_of(www);
    std::string parent = parent_of(www);
    const auto& dirs = run_dirs();
    std::string src = www;
    std::string run = "/";
    std::string webspace = webspace_folder(scan, *row);
    // Example: root "/srv/ex/site/public", with "public" among run_dirs() and webspace "/srv/ex",
    // copies "/srv/ex/site" and runs from "/public". A parent equal to the webspace, as for
    // "/srv/ex/public", or an unknown webspace, keeps the root as the copied folder and "/" as run
    // path.
    if (std::find(dirs.begin(), dirs.end(), base) != dirs.end() && !webspace.empty() && parent != webspace &&
        at_or_below(parent, webspace)) {
      src = parent;
      run = "/" + base;
    }

    std::vector<std::string> names = {"www." + row->name};
    for (const std::string& alias : alias_names(scan, *row)) names.push_back(alias);
    json site = json::object();
    // Keys run s1, s2 and so on by position; probe_sites matches its answers to sites by this key.
    site["key"] = "s" + std::to_string(scan.sites.size() + 1);
    site["domain"] = row->name;
    site["aliases"] = common::clean_aliases(row->name, candidates(names));
    site["php"] = common::php_code(row->php);
    site["php_src"] = row->php;
    // Anchored at the copied folder: an application's own logs/ (Laravel's storage/logs) is data.
    site["files"] = {{"mode", "remote"}, {"src", src}, {"exclude", json::array({"/logs/", "/.well-known/acme-challenge/"})}};
    site["docroot_src"] = src;
    site["run_path"] = run;
    site["ssl"] = ssl_of(scan, *row);
    site["app"] = "";
    site["has_htaccess"] = false;
    // Defaults that probe_sites overwrites for each site its commands answer for; the others keep
    // them.
    site["size_mb"] = 0;
    site["plesk_id"] = row->id;
    site["plesk_webspace"] = row->webspace;
    site["sysuser"] = row->sysuser;
    // The import reads the site's files on the source with this user's rights, and only from
    // inside its home, the subscription's webspace.
    std::string user_id;
    const SystemUser* user = subscription_user(scan, *row, &user_id);
    // place_system_users warns about a user left out for having no webspace folder only when its
    // id is in this set.
    if (user) scan.site_user_ids.insert(user_id);
    site["sysuser_login"] = user ? user->login : "";
    site["sysuser_home"] = user ? user->home : "";
    // The index this site gets once pushed, for later domains with the same root.
    by_root[www] = scan.sites.size();
    scan.sites.push_back(std::move(site));
  }
  if (scan.sites.empty()) throw RuntimeError("No hosted domains found to import.");
}

}  // namespace hx::plesk
