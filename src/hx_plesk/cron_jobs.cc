// Cron jobs: the crontab of every system user, listed in one command with each line prefixed
// by its login, each job attached to the user's FTP site or else to the first site.
#include "base/python_text.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_common/source_text.h"
#include "hx_plesk/scan_state.h"

namespace hx::plesk {
namespace {

constexpr int kCronTimeout = 60;

// The login is only ever the value of $u: put into a program (a sed expression, say), a crafted
// login would become code on the source.
std::string cron_command(const std::vector<std::string>& logins) {
  return "for u in " + quoted_logins(logins) +
         "; do crontab -l -u \"$u\" 2>/dev/null | while IFS= read -r l || [ -n \"$l\" ]; do printf '%s\\t%s\\n' "
         "\"$u\" \"$l\"; done; done";
}

const Regex& environment_setting() {
  static const Regex pattern("^[A-Z_]+=");
  return pattern;
}

}  // namespace

void read_cron_jobs(ScanState& scan) {
  if (scan.logins.empty()) return;
  CommandResult answer = scan.remote.run(cron_command(scan.logins), kCronTimeout);
  if (answer.code != 0) scan.warnings.push_back("Could not read the cron jobs: " + failure_text(answer));

  std::map<std::string, std::string> home_of;
  for (const std::string& id : scan.sysusers.keys) {
    const SystemUser& user = *scan.sysusers.find(id);
    home_of[user.login] = user.home;
  }

  for (const std::string& output_line : pystr::splitlines(answer.out)) {
    size_t tab = output_line.find('\t');
    if (tab == std::string::npos) continue;
    std::string login = output_line.substr(0, tab);
    std::string line = pystr::strip(output_line.substr(tab + 1));
    if (line.empty() || starts_with(line, "#") || environment_setting().match(line).has_value()) continue;

    std::optional<common::CronLine> cron_line = common::split_cron_line(line);
    if (!cron_line) continue;

    json site = scan.sites[0]["domain"];
    for (const json& account : scan.ftp)
      if (account["user"].get_ref<const std::string&>() == login) {
        site = account["site"];
        break;
      }
    auto home = home_of.find(login);
    json entry = json::object();
    entry["key"] = "c" + std::to_string(scan.cron.size() + 1);
    entry["schedule"] = cron_line->schedule;
    entry["command"] = cron_line->command;
    entry["site"] = site;
    entry["old_home"] = home == home_of.end() ? "" : home->second;
    scan.cron.push_back(std::move(entry));
  }
}

}  // namespace hx::plesk
