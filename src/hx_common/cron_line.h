// The line that the import adds to root's crontab for a source's cron job, and what of it
// crontab takes: the import writes it, and both scans measure a job by it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/regex.h"

namespace hx::common {

// What this server's cron is, found once per process by asking its crontab (`crontab -V`):
// cronie (the RHEL family) or, for any other answer, Debian's cron, whose limits are the
// narrowest of the two.
struct TargetCron {
  bool cronie;
  // The longest command that its crontab takes: all that follows the schedule and the blanks
  // after it, the marker comment included. Debian's cron refuses 999 bytes or more ("command too
  // long"); cronie reads a command into a buffer of 131,072 bytes by the same rule.
  size_t command_limit;
  std::string name;  // "cronie", "Debian's cron", for messages
};
const TargetCron& target_cron();

// What follows the schedule and one blank on the line: the command run as the web user, with
// cron's "%" escaped, its output discarded, and the marker comment that names the site.
std::string cron_line_command(const std::string& command, const std::string& site);

// The PHP executables of a source that the import points at this server's, each with the two
// digits of its version as groups 1 and 2: cPanel's wrapper, Plesk's PHP, cPanel's PHP.
const std::vector<const Regex*>& source_php_paths();

// The length of the job's line after its schedule when crontab would refuse it whatever the
// import rewrites (the command names none of `old_roots` and no PHP executable of the
// source), else nothing: a scan can leave such a job out.
std::optional<size_t> cron_line_refused(const std::string& command, const std::string& site,
                                        const std::vector<std::string>& old_roots);

// The scan's warning for such a job.
std::string cron_refused_warning(const std::string& command, const std::string& site, size_t length);

// The zone of a crontab's `CRON_TZ=` line (cron reads the jobs below it on that zone's clock;
// empty when the line clears it), or nothing for any other line.
std::optional<std::string> cron_zone_setting(const std::string& line);

// This server's own zone ("Europe/Berlin"), from /etc/localtime or /etc/timezone; empty when
// neither names one.
std::string local_zone();

// Why this server's cron cannot run a job of the zone `zone` at the times it ran on the source,
// or nothing: cronie honours CRON_TZ for a zone it knows; Debian's cron ignores CRON_TZ (and TZ)
// and runs every job on this server's clock, which serves only where that is the same zone.
std::optional<std::string> cron_zone_refused(const std::string& zone);

// The scan's warning for a job left out for its zone.
std::string cron_zone_warning(const std::string& command, const std::string& site, const std::string& zone,
                              const std::string& why);

}  // namespace hx::common
