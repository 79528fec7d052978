// What a cron command calls on this server: the source panels' unversioned PHP executables
// replaced by the site's own, and the programs and scripts it names by an absolute path that
// this server lacks.
#pragma once

#include <string>
#include <vector>

namespace hx::import {

// The command with every cPanel or Plesk PHP executable named without a version
// (/usr/local/bin/php, /usr/bin/php) replaced by `site_php`; `replaced` gets each path replaced,
// once.
std::string replace_unversioned_php(const std::string& command, const std::string& site_php,
                                    std::vector<std::string>& replaced);

// The absolute paths that the command runs as a program, or hands to an interpreter (php, a shell,
// perl, python) as its script, and that do not exist here; each once, in the command's order.
// Words are read as the shell splits them; what a variable, a substitution or a relative path
// names is not known before the command runs, and is left alone.
std::vector<std::string> missing_programs(const std::string& command);

}  // namespace hx::import
