// The crontab line of an imported cron job, and what this server's cron takes of it.
#include "hx_common/cron_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "base/python_text.h"
#include "base/shell_quote.h"
#include "base/source_values.h"
#include "base/text.h"
#include "hx_common/runner.h"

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

TargetCron found_cron() {
  // cronie's crontab answers "cronie 1.5.7"; Debian's has no -V and prints its usage.
  try {
    RunOptions options;
    options.timeout = 30;
    CommandResult answer = sh(std::vector<std::string>{"crontab", "-V"}, options);
    if (answer.code == 0 && starts_with(strip(answer.out + answer.err), "cronie"))
      return {true, 131070, "cronie"};
  } catch (const std::exception&) {
    // No crontab to ask, or one that does not answer: the narrowest limits hold.
  }
  return {false, 998, "Debian's cron"};
}

// A zone name as the zone files are named: no other path can be made of it.
bool zone_name(const std::string& zone) {
  if (zone.empty() || zone.size() > 255 || zone[0] == '/' || zone[0] == '-') return false;
  for (char c : zone)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          std::string_view("/_+-").find(c) != std::string_view::npos))
      return false;
  for (const std::string& part : pystr::split_at(zone, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

const char* const kZoneFiles = "/usr/share/zoneinfo/";

}  // namespace

const TargetCron& target_cron() {
  static const TargetCron found = found_cron();
  return found;
}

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
  if (length <= target_cron().command_limit) return std::nullopt;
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
         std::to_string(target_cron().command_limit) + " at most";
}

std::optional<std::string> cron_zone_setting(const std::string& line) {
  // cron takes blanks around the "=" and quotes around the value.
  static const Regex setting(R"(CRON_TZ[ \t]*=[ \t]*(.*?)[ \t]*)", Regex::kDotAll);
  std::optional<Match> found = setting.full(line);
  if (!found) return std::nullopt;
  std::string zone = (*found)[1];
  if (zone.size() >= 2 && (zone[0] == '"' || zone[0] == '\'') && zone.back() == zone[0])
    zone = zone.substr(1, zone.size() - 2);
  return zone;
}

std::string local_zone() {
  char target[4096];
  ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
  if (length > 0) {
    std::string link(target, static_cast<size_t>(length));
    size_t at = link.find("zoneinfo/");
    if (at != std::string::npos && zone_name(link.substr(at + 9))) return link.substr(at + 9);
  }
  std::string named = strip(read_file("/etc/timezone").value_or(""));
  return zone_name(named) ? named : "";
}

std::optional<std::string> cron_zone_refused(const std::string& zone) {
  if (!zone_name(zone)) return "its zone is no zone name";
  if (!target_cron().cronie) {
    if (zone == local_zone()) return std::nullopt;
    std::string here = local_zone();
    return "this server's cron (" + target_cron().name + ") ignores CRON_TZ and runs every job on this server's clock (" +
           (here.empty() ? std::string("of a zone it does not name") : here) + ")";
  }
  struct stat st;
  std::string file = kZoneFiles + zone;
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "this server knows no zone of that name";
  return std::nullopt;
}

std::string cron_zone_warning(const std::string& command, const std::string& site, const std::string& zone,
                              const std::string& why) {
  return "Cron job " + shown_value(command) + " of " + site + " is left out: it runs on the clock of " + shown_value(zone) +
         " (CRON_TZ), and " + why;
}

}  // namespace hx::common
