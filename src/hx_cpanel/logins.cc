// The account's FTP logins and cron entries.
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/regex.h"
#include "base/source_values.h"
#include "base/text.h"
#include "hx_common/cron_line.h"
#include "hx_common/source_text.h"
#include "hx_cpanel/account.h"
#include "hx_maildns/archive_paths.h"

namespace hx::cpanel {
namespace {

// A crypt hash is one field of a colon-separated file: no ":" and no control character.
bool crypt_form(const std::string& hash) {
  // Bytes are read as unsigned, so only ':', bytes below 0x20 and 0x7f fail; bytes of 0x80 and
  // above pass, and an empty hash passes too, which is why each caller tests for an empty hash or
  // a leading "$" on its own.
  for (unsigned char c : hash)
    if (c == ':' || c < 0x20 || c == 0x7f) return false;
  return true;
}

json ftp_entry(const Account& account, const std::string& user, const std::string& hash, const std::string& site,
               const std::string& subdir) {
  // The key counts the logins already in account.ftp, so entries are keyed f1, f2, … in the order
  // they are pushed; the entry must be built before it is pushed, as each caller here does.
  return {{"key", "f" + std::to_string(account.ftp.size() + 1)},
          {"user", user},
          {"hash", hash},
          {"site", site},
          {"subdir", subdir}};
}

std::string file_text(Account& account, const std::string& path) {
  // A file that is missing or that read_account_file does not return gives "", so callers cannot
  // tell an absent file from an empty one.
  std::optional<std::string> content = read_account_file(account, path);
  return content ? decode_replace(*content) : "";
}

}  // namespace

void read_ftp_accounts(Account& account) {
  // The main site is the one whose domain equals main_domain, else the first site; with no sites
  // there is none, and no login can be placed.
  const json* main_site = nullptr;
  for (const json& site : account.sites)
    if (account.main_domain && site["domain"] == *account.main_domain) {
      main_site = &site;
      break;
    }
  if (!main_site && !account.sites.empty()) main_site = &account.sites[0];

  // The account's own login comes from "shadow" and always lands on the main site with an empty
  // subdir; an empty hash or a missing main site drops it without a warning.
  std::string own_hash = pystr::strip(file_text(account, account.root + "/shadow"));
  if (!own_hash.empty() && main_site) {
    if (crypt_form(own_hash))
      account.ftp.push_back(ftp_entry(account, account.user, own_hash, (*main_site)["domain"], ""));
    else
      account.warn("FTP account " + account.user + ": the password hash is not in crypt form, skipped");
  }

  const std::string list = account.root + "/proftpdpasswd";
  // Returning here still keeps the account's own login recorded above.
  if (!exists(list) || !account.inside(list)) return;
  std::vector<const json*> by_length;
  for (const json& site : account.sites) by_length.push_back(&site);
  // Longest root first, and stable so roots of equal length keep site order. With sites at
  // /home/u/public_html and /home/u/public_html/blog, a home of /home/u/public_html/blog/x matches
  // blog with subdir "x" rather than public_html with "blog/x".
  std::stable_sort(by_length.begin(), by_length.end(), [](const json* a, const json* b) {
    return (*a)["docroot_src"].get_ref<const std::string&>().size() > (*b)["docroot_src"].get_ref<const std::string&>().size();
  });

  for (const std::string& line : pystr::file_lines(file_text(account, list))) {
    std::vector<std::string> fields = pystr::split_at(pystr::strip(line), ':');
    // Field 0 is the login, field 1 the hash and field 5 the home; a line with fewer than six
    // fields is dropped without a warning.
    if (fields.size() < 6) continue;
    const std::string& login = fields[0];
    const std::string& hash = fields[1];
    // The account user is already taken from "shadow"; the other three names are not carried over.
    if (login == account.user || login == account.user + "_logs" || login == "ftp" || login == "anonymous") continue;
    // A hash without a leading "$" is dropped without a warning, unlike one that fails crypt_form.
    if (!starts_with(hash, "$")) continue;
    if (!crypt_form(hash)) {
      account.warn("FTP account " + login + ": the password hash is not in crypt form, skipped");
      continue;
    }
    const std::string& fhome = fields[5];
    const json* site = nullptr;
    std::string subdir;
    for (const json* candidate : by_length) {
      std::string root = strip_trailing_slashes((*candidate)["docroot_src"].get<std::string>());
      // The "/" keeps the match to whole components, so root /home/u/site does not claim a home of
      // /home/u/site2.
      if (fhome == root || starts_with(fhome, root + "/")) {
        site = candidate;
        // Both the root's length and the slashes are stripped: home "/home/u/public_html/blog/"
        // under root "/home/u/public_html" gives subdir "blog".
        subdir = pystr::strip_chars(fhome.substr(root.size()), "/");
        break;
      }
    }
    if (!site && main_site && (fhome == account.home || starts_with(fhome, account.home + "/"))) {
      // A login confined to a folder of the home keeps that folder, below the main site.
      site = main_site;
      subdir = pystr::strip_chars(fhome.substr(account.home.size()), "/");
    }
    if (site)
      account.ftp.push_back(ftp_entry(account, login, hash, (*site)["domain"], subdir));
    else
      account.warn("FTP account " + login + " (home " + fhome + ") is outside every website, skipped");
  }
}

void read_cron(Account& account) {
  // Lines matched by this pattern, such as MAILTO=… or SHELL=…, set variables and are not jobs.
  static const Regex assignment("[A-Z_]+=");
  const std::string dir = account.root + "/cron";
  if (!account.inside(dir)) return;
  std::vector<std::string> old_roots;
  for (const json& site : account.sites) old_roots.push_back(site["docroot_src"].get<std::string>());
  for (const std::string& path : maildns::wildcard_children(dir, [](const std::string&) { return true; }, false)) {
    struct stat st;
    // Only files of crontab lines; a folder or anything else there holds none.
    if (!account.inside(path) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Declared per file, so a CRON_TZ line holds for the jobs below it in the same file only,
    // until the next CRON_TZ line.
    std::string zone;  // of the file's CRON_TZ line above the job
    // cron ends a line at a line feed alone: a carriage return inside one is part of its command.
    for (const std::string& raw : pystr::split_at(file_text(account, path), '\n')) {
      std::string line = pystr::strip(raw);
      // This is tested before the comment and assignment checks, so a CRON_TZ line is never
      // dropped as an assignment.
      if (std::optional<std::string> setting = common::cron_zone_setting(line)) {
        zone = *setting;
        continue;
      }
      if (line.empty() || line[0] == '#' || assignment.match(line)) continue;
      if (breaks_line(line)) {
        account.warn("A cron job is left out: " + shown_value(line) + " holds a carriage return or NUL");
        continue;
      }
      std::optional<common::CronLine> entry = common::split_cron_line(line);
      if (!entry) continue;
      // Every job is attached to the main domain, or to "" when the account has none.
      std::string site = account.main_domain.value_or("");
      if (std::optional<size_t> length = common::cron_line_refused(entry->command, site, old_roots)) {
        account.warn(common::cron_refused_warning(entry->command, site, *length));
        continue;
      }
      // A job under a refused zone is left out rather than kept without its zone.
      if (!zone.empty()) {
        if (std::optional<std::string> why = common::cron_zone_refused(zone)) {
          account.warn(common::cron_zone_warning(entry->command, site, zone, *why));
          continue;
        }
      }
      // Keys are c1, c2, … and count only the jobs kept.
      json job = {{"key", "c" + std::to_string(account.cron.size() + 1)},
                  {"schedule", entry->schedule},
                  {"command", entry->command},
                  {"site", site}};
      if (!zone.empty()) job["cron_tz"] = zone;
      account.cron.push_back(std::move(job));
    }
  }
}

}  // namespace hx::cpanel
