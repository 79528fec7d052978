// The readiness probes of the mail and DNS targets.
#include "hx_maildns/readiness.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/error.h"
#include "hx_maildns/archive_paths.h"
#include "hx_maildns/billionmail_containers.h"
#include "hx_maildns/constants.h"
#include "hx_maildns/command_runner.h"

namespace hx::maildns {
namespace {

// These texts become a Readiness reason, so each tells the administrator what to do next.
const char* const kNotInstalled =
    "The mail server is not installed. Install it from aaPanel's Mail menu (BillionMail), then scan again.";
const char* const kNotRunning =
    "The mail server (BillionMail) is installed but not running. Start it from aaPanel's Mail menu.";
const char* const kNoDns =
    "aaPanel's DNS server is not installed. Install it under Domains \xE2\x80\xBA DNS server (aaDNS), then scan again.";

}  // namespace

std::vector<std::string> billionmail_settings_files() {
  const std::string pattern(BM_GLOB);
  const size_t star = pattern.find('*');
  const std::string parent = pattern.substr(0, star - 1);  // without the "/" before the "*"
  const std::string file = pattern.substr(star + 1);       // "/.env"
  std::vector<std::string> files;
  for (const std::string& install : wildcard_children(parent, [](const std::string&) { return true; }, true))
    if (path_exists_no_follow(install + file)) files.push_back(install + file);
  std::sort(files.begin(), files.end());
  return files;
}

// Raises OSError when docker cannot be started and TimeoutError when it does not answer in time;
// callers must handle both.
CommandResult container_listing(double timeout) {
  return run_command({"docker", "ps", "--format", kContainerFormat}, timeout);
}

// The cheap file check runs first, so a server without BillionMail never starts docker. A nonzero
// exit, a missing program or a time-out all give kNotRunning. The target is ready only when both
// the pg and the dovecot containers are found.
Readiness mail_target_status(double listing_timeout) {
  if (billionmail_settings_files().empty()) return {false, kNotInstalled};
  CommandResult listing;
  try {
    listing = container_listing(listing_timeout);
  } catch (const OSError&) {
    return {false, kNotRunning};  // no docker program
  } catch (const TimeoutError&) {
    return {false, kNotRunning};  // a docker that does not answer
  }
  if (listing.code != 0) return {false, kNotRunning};
  // The same containers that the client will use, not any whose name looks alike.
  MailContainers containers = installed_mail_containers(listing.out);
  if (containers.pg.empty() || containers.dovecot.empty()) return {false, kNotRunning};
  return {true, ""};
}

// Only the existence of DNS_ZONES_CONF is tested. stat() follows links, so a dangling link or any
// stat failure reports the DNS server as not installed.
Readiness dns_target_status() {
  struct stat st;
  if (stat(std::string(DNS_ZONES_CONF).c_str(), &st) == 0) return {true, ""};
  return {false, kNoDns};
}

}  // namespace hx::maildns
