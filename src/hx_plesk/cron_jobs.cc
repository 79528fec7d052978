// Cron jobs: the crontab of every placed system user, listed in pages of logins with each line
// prefixed by its login, each job attached to the site its user's home belongs to.
#include "base/command_pages.h"
#include "base/mysql_batch.h"
#include "base/python_text.h"
#include "base/regex.h"
#include "base/source_values.h"
#include "base/text.h"
#include "hx_common/cron_line.h"
#include "hx_common/source_text.h"
#include "hx_plesk/scan_state.h"

namespace hx::plesk {
namespace {

constexpr int kCronTimeout = 60;

// The login is only ever the value of $u: put into a program (a sed expression, say), a crafted
// login would become code on the source. A crontab's carriage return would reach us as a line
// end (the transport reads CR as one), so each is written as \r and each backslash as \\.
std::string cron_command(const std::vector<std::string>& logins) {
  return "for u in " + quoted_logins(logins) +
         "; do crontab -l -u \"$u\" 2>/dev/null | LC_ALL=C sed -e 's/\\\\/\\\\\\\\/g' -e \"s/$(printf '\\r')/\\\\\\\\r/g\" | "
         "while IFS= read -r l || [ -n \"$l\" ]; do printf '%s\\t%s\\n' \"$u\" \"$l\"; done; done";
}

const Regex& environment_setting() {
  static const Regex pattern("^[A-Z_]+=");
  return pattern;
}

}  // namespace

void read_cron_jobs(ScanState& scan) {
  if (scan.logins.empty()) return;
  CommandPages pages = command_pages(scan.logins, cron_command);
  for (size_t index : pages.unsendable)
    scan.warnings.push_back("The cron jobs of " + shown_value(scan.logins[index]) +
                            " are left out: its login is too long to ask for");
  std::string output;
  for (const CommandPage& page : pages.pages) {
    CommandResult answer = scan.remote.run(page.command, kCronTimeout);
    if (answer.code != 0) scan.warnings.push_back("Could not read the cron jobs: " + failure_text(answer));
    output += answer.out;
    if (!output.empty() && output.back() != '\n') output += '\n';
  }

  std::map<std::string, const PlacedUser*> user_of;
  for (const PlacedUser& user : scan.placed) user_of.try_emplace(user.login, &user);
  std::vector<std::string> old_roots;
  for (const json& site : scan.sites) old_roots.push_back(site["docroot_src"].get<std::string>());

  std::string zone, zone_login;  // the CRON_TZ line above the job, in whose crontab
  // cron reads a crontab line up to its line feed; a vertical tab or U+2028 is part of the line.
  for (const std::string& output_line : pystr::split_at(output, '\n')) {
    size_t tab = output_line.find('\t');
    if (tab == std::string::npos) continue;
    std::string login = output_line.substr(0, tab);
    // Only the crontabs asked for: a line of any other login is no answer of this command.
    auto user = user_of.find(login);
    if (user == user_of.end()) continue;
    std::string line = pystr::strip(batch_field(output_line.substr(tab + 1)));
    if (login != zone_login) {
      zone.clear();
      zone_login = login;
    }
    if (std::optional<std::string> setting = common::cron_zone_setting(line)) {
      zone = *setting;
      continue;
    }
    if (line.empty() || starts_with(line, "#") || environment_setting().match(line).has_value()) continue;
    // A line that root's crontab could only carry as two lines, or cut short.
    if (breaks_line(line)) {
      scan.warnings.push_back("A cron job of " + shown_value(login) + " is left out: " + shown_value(line) +
                              " holds a carriage return or NUL");
      continue;
    }

    std::optional<common::CronLine> cron_line = common::split_cron_line(line);
    if (!cron_line) continue;

    const json& site = scan.sites[user->second->site]["domain"];
    if (std::optional<size_t> length =
            common::cron_line_refused(cron_line->command, site.get_ref<const std::string&>(), old_roots)) {
      scan.warnings.push_back(common::cron_refused_warning(cron_line->command, site.get<std::string>(), *length));
      continue;
    }
    std::optional<std::string> zone_refused = zone.empty() ? std::nullopt : common::cron_zone_refused(zone);
    if (zone_refused) {
      scan.warnings.push_back(common::cron_zone_warning(cron_line->command, site.get<std::string>(), zone, *zone_refused));
      continue;
    }
    json entry = json::object();
    entry["key"] = "c" + std::to_string(scan.cron.size() + 1);
    entry["schedule"] = cron_line->schedule;
    entry["command"] = cron_line->command;
    entry["site"] = site;
    entry["old_home"] = user->second->home;
    if (!zone.empty()) entry["cron_tz"] = zone;
    scan.cron.push_back(std::move(entry));
  }
}

}  // namespace hx::plesk
