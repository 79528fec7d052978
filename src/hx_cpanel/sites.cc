// The sites of an account: document roots and their copies, aliases, certificates, application
// type, nested roots and sizes.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/python_value.h"
#include "base/python_text.h"
#include "base/text.h"
#include "hx_common/source_text.h"
#include "hx_cpanel/account.h"
#include "hx_cpanel/disk_usage.h"
#include "hx_cpanel/file_readers.h"
#include "hx_maildns/archive_paths.h"

namespace hx::cpanel {
namespace {

// The copy inside the account of a path on the source server, or nothing outside the home.
std::optional<std::string> local_path(const Account& account, const std::string& docroot) {
  // With home /home/u, docroot /home/u/public_html maps to root/homedir/public_html. The "/" in
  // the test keeps /home/u2/x from matching, so that path gives nothing.
  if (docroot == account.home) return account.root + "/homedir";
  if (starts_with(docroot, account.home + "/")) return account.root + "/homedir/" + docroot.substr(account.home.size() + 1);
  return std::nullopt;
}

bool has_parent_step(const std::string& path) {
  // Only a whole ".." component counts; a name such as "a..b" passes.
  for (const std::string& part : pystr::split_at(path, '/'))
    if (part == "..") return true;
  return false;
}

// When there is no "/", rfind gives npos, npos + 1 wraps to 0, and the whole string is returned.
std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string detect_app(const std::string& local_root) {
  // A wp-config.php in the root marks WordPress. Laravel is marked only when the root's last
  // component is "public" and its parent folder holds artisan.
  if (exists(local_root + "/wp-config.php")) return "wordpress";
  std::string parent = local_root.substr(0, local_root.rfind('/'));
  if (exists(parent + "/artisan") && last_component(local_root) == "public") return "laravel";
  return "";
}

// The site's certificate file: the userdata name's, else the domain's; nothing when neither
// exists inside the account.
std::string certificate_text(Account& account, const DomainEntry& entry) {
  // The userdata name is tried first and the domain second, when they differ; the first file
  // read_account_file returns wins.
  std::vector<std::string> names = {entry.udname};
  if (entry.domain != entry.udname) names.push_back(entry.domain);
  for (const std::string& name : names) {
    std::string path = account.root + "/apache_tls/" + name;
    if (std::optional<std::string> text = read_account_file(account, path)) return decode_replace(*text);
  }
  return "";
}

json ssl_record(const std::string& tls) {
  common::PemParts pem = common::split_pem(tls);
  // A certificate file without both a key and a certificate gives null, and the site is built
  // without SSL.
  if (pem.key.empty() || pem.cert.empty()) return nullptr;
  json ssl = json::object();
  ssl["key"] = pem.key;
  ssl["cert"] = pem.cert;
  ssl["chain"] = pem.chain;
  if (std::optional<json> info = common::cert_info(pem.cert))
    for (const auto& [name, value] : info->items()) ssl[name] = value;
  return ssl;
}

json build_site_entry(size_t position, const DomainEntry& entry, const YamlValue& userdata, const std::string& docroot,
                      const std::string& local_root, const std::vector<std::string>& aliases, json ssl) {
  json site = json::object();
  // position is zero-based, so the first domain gets key s1.
  site["key"] = "s" + std::to_string(position + 1);
  site["domain"] = entry.domain;
  std::vector<std::optional<std::string>> names(aliases.begin(), aliases.end());
  site["aliases"] = common::clean_aliases(entry.domain, names);
  const YamlValue* php = userdata.get("phpversion");
  // A null phpversion is passed on as "", and common::php_code maps it. php_src keeps the raw
  // value, or "inherit" when the value is missing or falsy.
  site["php"] = common::php_code(php && php->kind != YamlValue::Kind::Null ? text_of(*php) : "");
  site["php_src"] = php && php->truth() ? yaml_to_json(*php) : json("inherit");
  json files = json::object();
  files["mode"] = "local";
  files["src"] = local_root;
  files["exclude"] = json::array();
  site["files"] = files;
  site["docroot_src"] = docroot;
  site["run_path"] = "/";
  site["ssl"] = std::move(ssl);
  site["app"] = detect_app(local_root);
  site["has_htaccess"] = exists(local_root + "/.htaccess");
  // measure_sites later overwrites this 0.
  site["size_mb"] = 0;
  return site;
}

}  // namespace

void add_site(Account& account, size_t position, const DomainEntry& entry) {
  if (!host_name(entry.domain) || !host_name(entry.udname)) {
    account.warn("Domain " + python_repr(entry.domain) + " is not a host name, skipped");
    return;
  }
  YamlDocument userdata_file = account_yaml(account, account.root + "/userdata/" + entry.udname);
  const YamlValue& userdata = userdata_file.root();
  // A userdata file that is not a mapping throws, ending the whole parse, where the other faults
  // here skip one site with a warning.
  if (!userdata.is_map()) throw Error("userdata/" + entry.udname + " is not a mapping");

  const YamlValue* documentroot = userdata.get("documentroot");
  // A missing or falsy documentroot falls back to home/public_html.
  std::string docroot = documentroot && documentroot->truth() ? text_of(*documentroot) : account.home + "/public_html";

  std::vector<std::string> aliases;
  if (const YamlValue* serveralias = userdata.get("serveralias"); serveralias && serveralias->truth())
    aliases = pystr::split(text_of(*serveralias));
  aliases.insert(aliases.end(), entry.extra.begin(), entry.extra.end());
  if (entry.domain != entry.udname) {
    // The subdomain that carries an addon domain, and the names below it, are not the addon's.
    std::vector<std::string> kept;
    for (const std::string& alias : aliases)
      if (alias != entry.udname && !ends_with(alias, "." + entry.udname)) kept.push_back(alias);
    aliases = std::move(kept);
  }

  // ".." is refused on the source path itself, before local_path maps it into the copy.
  if (has_parent_step(docroot)) {
    account.warn(entry.domain + ": document root " + docroot + " leads outside the backup, skipped");
    return;
  }
  std::optional<std::string> local = local_path(account, docroot);
  if (!local || !maildns::path_is_dir(*local)) {
    account.warn(entry.domain + ": document root " + docroot + " not found in backup, skipped");
    return;
  }
  // A root reached through a link that resolves outside the real home copy is refused, as is a
  // home copy that lies outside the account.
  if (!maildns::resolves_inside(*local, account.real_home_copy) || !account.inside(account.real_home_copy)) {
    account.warn(entry.domain + ": document root " + docroot + " leads outside the backup, skipped");
    return;
  }
  // A root written with a trailing "/" is the same folder.
  std::string local_root = strip_trailing_slashes(*local);
  json ssl = ssl_record(certificate_text(account, entry));
  account.sites.push_back(build_site_entry(position, entry, userdata, docroot, local_root, aliases, std::move(ssl)));
}

void mark_nested_roots(json& sites) {
  // The roots in text order, so that those below a root are one run of them: an account of
  // thousands of subdomains is not compared pair by pair.
  std::vector<std::pair<std::string, size_t>> sorted;
  // Each root is paired with its site index, so equal roots stay apart and each one can be traced
  // back to its site.
  for (size_t o = 0; o < sites.size(); ++o) sorted.emplace_back(sites[o]["docroot_src"].get<std::string>(), o);
  std::sort(sorted.begin(), sorted.end());
  for (size_t s = 0; s < sites.size(); ++s) {
    std::string base = strip_trailing_slashes(sites[s]["docroot_src"].get<std::string>());
    // A root of "/" gives the prefix "/", which every absolute root starts with.
    if (base == "/") base = "";
    const std::string prefix = base + "/";
    std::vector<size_t> below;
    // Roots that start with the prefix sort together right after it, so the loop stops at the
    // first one that does not.
    for (auto at = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(prefix, size_t{0}));
         at != sorted.end() && starts_with(at->first, prefix); ++at)
      if (at->second != s) below.push_back(at->second);
    std::sort(below.begin(), below.end());  // in the order of the sites
    for (size_t o : below) {
      const std::string& other = sites[o]["docroot_src"].get_ref<const std::string&>();
      // Without a trailing "/", which du's --exclude would never match.
      std::string nested = strip_trailing_slashes(other.substr(prefix.size()));
      // Roots /home/u/public_html and /home/u/public_html/blog/ give the first site the exclude
      // "/blog".
      if (!nested.empty() && nested != "/") sites[s]["files"]["exclude"].push_back("/" + nested);
    }
  }
}

void measure_sites(json& sites) {
  for (json& site : sites) {
    std::vector<std::string> patterns;
    for (const json& exclude : site["files"]["exclude"]) {
      std::string path = exclude.get<std::string>();
      // Leading slashes are removed, so "/blog" is passed as "blog", and an exclude made only of
      // slashes becomes "".
      path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
      patterns.push_back(path);
    }
    // The size is measured on the local copy, without the roots of the sites nested in it.
    site["size_mb"] = disk_usage_mb(site["files"]["src"].get<std::string>(), patterns);
  }
}

}  // namespace hx::cpanel
