// The crontab line of an imported cron job, and crontab's limit on it.
#include "hx_common/cron_line.h"

#include "base/shell_quote.h"
#include "base/source_values.h"

namespace hx::common {
namespace {

// Cron ends a command at its first "%" that no backslash escapes and feeds the rest to it as
// input; every such "%" is escaped, one that is escaped already stays as it is.
std::string cron_escaped(const std::string& text) {
  std::string out;
  bool escaped = false;
  for (char c : text) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '%') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string cron_line_command(const std::string& command, const std::string& site) {
  return "su -s /bin/bash www -c " + cron_escaped(shell_quote(command)) + " >/dev/null 2>&1 # harbex " + site;
}

const std::vector<const Regex*>& source_php_paths() {
  static const Regex ea_wrapper(R"(/usr/local/bin/ea-php(\d)(\d))");
  static const Regex plesk_php(R"(/opt/plesk/php/(\d)\.(\d)/bin/php)");
  static const Regex ea_binary(R"(/opt/cpanel/ea-php(\d)(\d)/root/usr/bin/php)");
  static const std::vector<const Regex*> patterns = {&ea_wrapper, &plesk_php, &ea_binary};
  return patterns;
}

std::optional<size_t> cron_line_refused(const std::string& command, const std::string& site,
                                        const std::vector<std::string>& old_roots) {
  size_t length = cron_line_command(command, site).size();
  if (length <= CRON_COMMAND_LIMIT) return std::nullopt;
  for (std::string root : old_roots) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (!root.empty() && command.find(root) != std::string::npos) return std::nullopt;
  }
  for (const Regex* pattern : source_php_paths())
    if (pattern->search(command)) return std::nullopt;
  return length;
}

std::string cron_refused_warning(const std::string& command, const std::string& site, size_t length) {
  return "Cron job " + shown_value(command) + " of " + site + " is left out: run as www here, its line would hold " +
         std::to_string(length) + " bytes after the schedule, and crontab takes " +
         std::to_string(CRON_COMMAND_LIMIT) + " at most";
}

}  // namespace hx::common
