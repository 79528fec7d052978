// The line that the import adds to root's crontab for a source's cron job, and what of it
// crontab takes: the import writes it, and both scans measure a job by it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/regex.h"

namespace hx::common {

// Debian's crontab refuses a line whose command (all that follows the schedule and the blanks
// after it, the marker comment included) is 999 bytes or longer: "command too long".
inline constexpr size_t CRON_COMMAND_LIMIT = 998;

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

}  // namespace hx::common
