// The driver of the account parse, and its first steps: identity, home and domain entries.
#include "hx_cpanel/account.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "base/error.h"
#include "base/files.h"
#include "base/python_text.h"
#include "base/regex.h"
#include "base/source_values.h"
#include "base/text.h"
#include "hx_cpanel/database_defaults.h"
#include "hx_cpanel/file_readers.h"
#include "hx_cpanel/parse.h"
#include "hx_maildns/archive_paths.h"

namespace hx::cpanel {

// True when `path`, resolved, lies within real_root, the archive root that parse resolves first;
// each read below asks this before it opens anything.
bool Account::inside(const std::string& path) const { return maildns::resolves_inside(path, real_root); }

std::string text_of(const YamlValue& value) { return value.str(); }

// At least one character is kept: "/home/u///" gives "/home/u", "///" gives "/", and "" stays "".
std::string strip_trailing_slashes(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  return end == std::string::npos ? path.substr(0, path.empty() ? 0 : 1) : path.substr(0, end + 1);
}

// Labels of letters, digits, "_" and "-" joined by single dots, the first character not "-", with
// one trailing dot allowed: "example.com." passes, while "-a.com" and "a..com" fail; domain_fits
// must accept the name too.
bool host_name(const std::string& name) {
  static const Regex pattern("[A-Za-z0-9_](?:[A-Za-z0-9_-]*)(?:\\.[A-Za-z0-9_-]+)*\\.?");
  return domain_fits(name) && pattern.full_match(name);
}

// Gives nothing for a missing file or one outside the root. A file the archive reader skips is
// recorded on the account and gives nothing too; other errors of the read pass through.
std::optional<std::string> read_account_file(Account& account, const std::string& path) {
  if (!exists(path) || !account.inside(path)) return std::nullopt;
  try {
    return maildns::read_archive_file(path);
  } catch (const SkippedFile& skipped) {
    account.skipped(skipped);
    return std::nullopt;
  }
}

YamlDocument account_yaml(Account& account, const std::string& path) {
  if (!account.inside(path)) return YamlDocument();
  // cPanel writes userdata files of a few KB; within these bounds any one reads in well under a
  // second, where libyaml's scanner would take minutes on a deep one of 64 MB.
  constexpr size_t kUserdataLimit = 1 << 20;
  // The deepest nesting of flow collections that yaml_document is allowed to parse here.
  constexpr size_t kUserdataFlowLevels = 64;
  std::string shown = path_below(account.root, path);
  try {
    return yaml_document(maildns::read_archive_file(path, kUserdataLimit), kUserdataFlowLevels);
  } catch (const YamlTooDeep& deep) {
    throw Error(shown + " is " + deep.what() + ": not a userdata file that cPanel writes");
  } catch (const SkippedFile& skipped) {
    // Only a skip with EFBIG is treated as the file over kUserdataLimit; any other skip is
    // recorded and yields an empty document.
    if (skipped.number() == EFBIG)
      throw Error(shown + " is larger than " + std::to_string(kUserdataLimit >> 20) +
                  " MiB: not a userdata file that cPanel writes");
    account.skipped(skipped);
  } catch (const OSError&) {
    // As read_yaml: a file that is missing or cannot be read holds no settings.
  }
  return YamlDocument();
}

namespace {

// The entries of a directory that a shell "*" matches, in the order the listing yields them.
std::vector<std::string> visible_entries(const std::string& dir) {
  // Names starting with ".", which include "." and "..", are left out. A folder that cannot be
  // opened gives no names, and the names come unsorted, in readdir's order.
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (!listing) return names;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (!name.empty() && name[0] != '.') names.push_back(name);
  }
  closedir(listing);
  return names;
}

}  // namespace

void read_identity(Account& account) {
  const std::string cp_dir = account.root + "/cp";
  std::vector<std::string> names = account.inside(cp_dir) ? visible_entries(cp_dir) : std::vector<std::string>{};
  if (names.empty()) throw Error("cp/ account file missing");
  // With several entries in cp/, the user is whichever entry the listing yields first.
  account.user = names.front();
  const std::string cp_file = cp_dir + "/" + account.user;
  try {
    // A cp file that is skipped leaves cpfile as it was, and read_domain_entries then finds no DNS
    // fallback in it.
    if (account.inside(cp_file)) account.cpfile = read_kv(cp_file);
  } catch (const SkippedFile& skipped) {
    account.skipped(skipped);
  }

  account.home = "/home/" + account.user;
  if (std::optional<std::string> paths = read_account_file(account, account.root + "/homedir_paths")) {
    // The text is split on runs of whitespace, as Python's split() does: "/home2/bob/\n" gives
    // "/home2/bob".
    std::vector<std::string> words = pystr::split(decode_replace(*paths));
    // A home written with a trailing "/" is the same home.
    if (!words.empty()) account.home = strip_trailing_slashes(words.front());
  }
}

void read_domain_entries(Account& account) {
  YamlDocument main_file = account_yaml(account, account.root + "/userdata/main");
  const YamlValue& main = main_file.root();
  if (!main.is_map()) throw Error("userdata/main is not a mapping");
  const YamlValue* main_domain = main.get("main_domain");
  // A main_domain that is missing or false, such as an empty value, falls back to the DNS= line of
  // the cp file; when neither gives one, main_domain stays unset and parse refuses the account.
  if (main_domain && main_domain->truth())
    account.main_domain = text_of(*main_domain);
  else if (account.cpfile.contains("DNS"))
    account.main_domain = account.cpfile["DNS"].get<std::string>();

  if (const YamlValue* addons = main.get("addon_domains"); addons && addons->truth()) {
    if (!addons->is_map()) throw Error("userdata/main: addon_domains is not a mapping");
    for (const auto& [addon, sub] : addons->entries) account.addons.emplace_back(text_of(*addon), text_of(*sub));
  }
  if (const YamlValue* parked = main.get("parked_domains"); parked && parked->truth()) {
    if (!parked->is_seq()) throw Error("userdata/main: parked_domains is not a list");
    for (const YamlValue* name : parked->items) account.parked.push_back(text_of(*name));
  }
  if (const YamlValue* subs = main.get("sub_domains"); subs && subs->truth()) {
    if (!subs->is_seq()) throw Error("userdata/main: sub_domains is not a list");
    for (const YamlValue* name : subs->items) account.subs.push_back(text_of(*name));
  }

  DomainEntry main_entry;
  main_entry.domain = main_entry.udname = account.main_domain.value_or("");
  main_entry.extra = account.parked;
  for (const std::string& parked : account.parked) main_entry.extra.push_back("www." + parked);
  account.raw.push_back(main_entry);
  std::unordered_set<std::string> addon_subs;
  for (const auto& [addon, sub] : account.addons) {
    account.raw.push_back({addon, sub, {"www." + addon}});
    addon_subs.insert(sub);
  }
  // A sub-domain that backs an addon gets no entry of its own: with addon shop.com on
  // shop.main.com and subs [shop.main.com, blog.main.com], the entries are main, shop.com,
  // blog.main.com.
  for (const std::string& sub : account.subs)
    if (!addon_subs.count(sub)) account.raw.push_back({sub, sub, {}});
}

// The steps run in order: real_root must be set before any inside() check, read_identity fills
// cpfile before the DNS fallback reads it, and every raw entry must exist before add_site takes
// each one by its index.
json parse(const std::string& jid, const std::string& root) {
  Account account;
  account.root = root;
  account.real_root = maildns::resolve_path(root);
  account.real_home_copy = maildns::resolve_path(root + "/homedir");
  read_identity(account);
  read_domain_entries(account);
  if (!account.main_domain)
    throw Error("No main domain: userdata/main names none and cp/" + account.user + " has no DNS= line");
  for (size_t i = 0; i < account.raw.size(); ++i) add_site(account, i, account.raw[i]);
  mark_nested_roots(account.sites);
  measure_sites(account.sites);
  list_databases(account);
  read_database_defaults(account);
  read_db_users(account);
  read_ftp_accounts(account);
  read_cron(account);
  return assemble_manifest(account);
}

}  // namespace hx::cpanel
