// The import of one cron entry: the command's site paths and PHP executables rewritten for this
// server, the entry checked, then added once to root's crontab, run as the web user.
#include <algorithm>
#include <optional>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_common/cron_line.h"
#include "hx_common/paths.h"
#include "hx_import/cron/cron_paths.h"
#include "hx_import/cron/cron_schedule.h"
#include "hx_import/cron/crontab.h"
#include "hx_import/existing_names.h"
#include "hx_import/importer.h"
#include "hx_import/record.h"
#include "hx_import/sites/site_not_imported.h"

namespace hx::import {
namespace {

std::string required_text(const json& entry, const std::string& key) {
  const json& value = require(entry, key);
  if (!value.is_string()) throw Error("cron entry: its " + key + " is not text");
  return value.get<std::string>();
}

// The first `count` characters, not bytes.
std::string first_chars(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// Whether a path that ends at `at` in `text` ends a path component there: `public_html` must not
// rewrite the start of `public_html_old`.
bool component_end(const std::string& text, size_t at) {
  if (at == text.size()) return true;
  return std::string_view("/'\" \t\n\r\f\v").find(text[at]) != std::string_view::npos;
}

// Whether a path that begins at `at` in `text` begins a path there: `/var/www/x` inside
// `/backup/var/www/x` names another place.
bool path_start(const std::string& text, size_t at) {
  if (at == 0) return true;
  char before = text[at - 1];
  bool name_byte = (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') ||
                   (before >= '0' && before <= '9') || static_cast<unsigned char>(before) >= 0x80;
  return !name_byte && std::string_view("/._-~").find(before) == std::string_view::npos;
}

std::string replace_path(const std::string& text, const std::string& old_path, const std::string& new_path) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t found = text.find(old_path, pos);
    if (found == std::string::npos) break;
    if (path_start(text, found) && component_end(text, found + old_path.size())) {
      out += text.substr(pos, found - pos) + new_path;
      pos = found + old_path.size();
    } else {
      out += text.substr(pos, found + 1 - pos);
      pos = found + 1;
    }
  }
  return out + text.substr(pos);
}

bool host_name(const std::string& name) {
  static const Regex pattern(R"([A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*)");
  return name.size() <= 253 && pattern.full_match(name);
}

// What cron reads as the structure of its file: a line feed ends the entry, a NUL ends the
// text cron keeps of it (and with it the site's marker), and a carriage return is one no
// crontab line of ours carries.
bool breaks_the_line(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// The source's document root of the entry's site, as the manifest gives it.
std::optional<std::string> old_document_root(const json& manifest, const std::string& site) {
  const json* sites = manifest.is_object() && manifest.contains("sites") ? &manifest["sites"] : nullptr;
  if (!sites || !sites->is_array()) return std::nullopt;
  for (const json& entry : *sites) {
    if (!entry.is_object() || !entry.contains("domain") || !entry["domain"].is_string()) continue;
    if (to_lower_ascii(entry["domain"].get<std::string>()) != to_lower_ascii(site)) continue;
    std::string root = strip_trailing_slashes(text_or(entry, "docroot_src"));
    if (!root.empty()) return root;
  }
  return std::nullopt;
}

// The source's PHP version code of the entry's site, as the manifest gives it ("" when none).
std::string site_php_code(const json& manifest, const std::string& site) {
  const json* sites = manifest.is_object() && manifest.contains("sites") ? &manifest["sites"] : nullptr;
  if (!sites || !sites->is_array()) return "";
  for (const json& entry : *sites) {
    if (!entry.is_object() || !entry.contains("domain") || !entry["domain"].is_string()) continue;
    if (to_lower_ascii(entry["domain"].get<std::string>()) == to_lower_ascii(site)) return text_or(entry, "php");
  }
  return "";
}

bool holds_line(const std::string& crontab, const std::string& line) {
  size_t start = 0;
  while (start <= crontab.size()) {
    size_t end = crontab.find('\n', start);
    if (end == std::string::npos) end = crontab.size();
    if (crontab.compare(start, end - start, line) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The CRON_TZ setting that the lines at the end of `crontab` run under: its last CRON_TZ line's,
// else this server's own zone; nothing when neither is known.
std::optional<std::string> zone_in_force(const std::string& crontab) {
  std::optional<std::string> zone;
  for (const std::string& line : pystr::split_at(crontab, '\n'))
    if (std::optional<std::string> setting = common::cron_zone_setting(strip(line))) zone = setting;
  if (zone) return zone;
  std::string local = common::local_zone();
  return local.empty() ? std::nullopt : std::optional<std::string>(local);
}

}  // namespace

void Importer::do_cron(Operations& self, const json& entry) {
  std::string site = required_text(entry, "site");
  std::string command = required_text(entry, "command");
  std::optional<std::string> site_dir = site_path(site);
  if (!site_dir)
    throw SiteNotImported("Cron \"" + first_chars(command, 60) + "\" skipped: site " + site + " was not imported");

  // A path is mapped by what it names: below an old document root it goes below the new one,
  // the folder of a user's home inside it kept. The rest of an old home (a webspace around the
  // document root) was not copied, and stays as it was.
  std::string cmd = command;
  PathPairs pairs = path_map;
  if (std::optional<std::string> old_root = old_document_root(m, site); old_root && *old_root != *site_dir) {
    bool known = std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == *old_root; });
    if (!known) pairs.emplace_back(*old_root, *site_dir);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [old_path, new_path] : pairs) cmd = replace_path(cmd, old_path, new_path);

  if (!php) php = self.installed_php();
  for (const Regex* pattern : common::source_php_paths()) {
    std::string rewritten;
    size_t pos = 0;
    for (const Match& match : pattern->find_all(cmd)) {
      rewritten += cmd.substr(pos, match.start - pos);
      rewritten += "/www/server/php/" + pick_php(match[1] + match[2], *php) + "/bin/php";
      pos = match.end;
    }
    cmd = rewritten + cmd.substr(pos);
  }
  // A panel's PHP without a version runs the site's own PHP here, chosen as for a versioned one.
  std::vector<std::string> php_replaced;
  const std::string site_php = "/www/server/php/" + pick_php(site_php_code(m, site), *php) + "/bin/php";
  cmd = replace_unversioned_php(cmd, site_php, php_replaced);

  std::string source_schedule = required_text(entry, "schedule");
  std::optional<std::string> runnable = runnable_schedule(source_schedule);
  if (!runnable) throw Error("cron entry refused: " + python_repr(source_schedule) + " is not a cron schedule");
  const std::string& schedule = *runnable;
  if (breaks_the_line(command) || breaks_the_line(cmd))
    throw Error("cron entry refused: its command " + python_repr(first_chars(command, 60)) + " holds a line break or a NUL");
  if (!host_name(site)) throw Error("cron entry refused: its site " + python_repr(site) + " is not a host name");

  std::string zone = text_or(entry, "cron_tz");
  if (!zone.empty()) {
    if (std::optional<std::string> why = common::cron_zone_refused(zone)) {
      L(common::cron_zone_warning(command, site, zone, *why), "warn");
      return;
    }
  }

  const common::TargetCron& cron = common::target_cron();
  std::string line_command = common::cron_line_command(cmd, site);
  if (line_command.size() > cron.command_limit)
    throw Error("cron entry refused: its command " + python_repr(first_chars(cmd, 60)) + " would hold " +
                std::to_string(line_command.size()) + " bytes after the schedule once run as www here, and crontab "
                "takes " + std::to_string(cron.command_limit) + " at most");
  std::string line = schedule + " " + line_command;
  // Another job may add its entries at the same time, and each reads the whole crontab and
  // installs it anew: one at a time. The lock is kept in the plug-in's folder, since cron takes
  // every file in its own folder for a crontab.
  std::optional<FileLock> locked;
  unlocked([&] { locked.emplace(common::WORK + "/root-crontab"); });
  std::string current = read_crontab();
  ExistingOutcome existing = cron_outcome(holds_line(current, line));
  if (existing.outcome == "skip") {
    skip_item(*this, existing.why);
    return;
  }
  std::string block = line + "\n";
  // CRON_TZ holds for every line below it: the zone that held before is set again after the job.
  if (!zone.empty() && cron.cronie) {
    std::optional<std::string> before = zone_in_force(current);
    if (!before) {
      L(common::cron_zone_warning(command, site, zone, "this server's own zone, which the lines below it must "
                                  "keep, is not named in /etc/localtime or /etc/timezone"), "warn");
      return;
    }
    block = "CRON_TZ=" + zone + "\n" + block + "CRON_TZ=" + *before + "\n";
  }
  while (!current.empty() && current.back() == '\n') current.pop_back();
  install_crontab(current + "\n" + block);
  locked.reset();
  if (schedule != source_schedule)
    L("Cron schedule " + source_schedule + " is written " + schedule + ", the same times on this server's cron");
  // What the line calls that this server lacks is named, so that the administrator moves it.
  json warnings = json::array();
  for (const std::string& path : php_replaced)
    warnings.push_back("cron job of " + site + " calls " + path + ", the source panel's PHP: it runs " + site_php +
                       ", the site's PHP on this server");
  for (const std::string& path : missing_programs(cmd))
    warnings.push_back("cron job of " + site + " calls " + path + ", which is not on this server");
  json item = {{"schedule", schedule}, {"command", cmd}};
  if (!warnings.empty()) item["warnings"] = warnings;
  report["cron"].push_back(item);
  L("Cron added (runs as www): " + schedule + " " + first_chars(cmd, 120), "ok");
  for (const json& warning : warnings) L(warning.get<std::string>(), "warn");
}

}  // namespace hx::import
