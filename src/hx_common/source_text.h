// Turning what a source panel stores into the manifest's common form: PHP version codes,
// alias lists, PEM bundles and certificate dates.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "base/regex.h"

namespace hx::common {

// The first label of a service name that cPanel adds to every domain (mail., webmail., ...).
inline constexpr const char* SKIP_ALIAS_PATTERN =
    "^(mail|cpanel|webmail|webdisk|whm|cpcalendars|cpcontacts|autodiscover|autoconfig|ipv6)\\.";
const Regex& skip_alias();

// Two digits of a PHP version in any notation ("ea-php82", "8.1", "7.4.33"): "82", "81", "74";
// "" when there are none. Numbers are passed in their text form.
std::string php_code(const std::string& version);

// The aliases trimmed, lower-cased and without trailing dots, leaving out empty names, the
// main domain, duplicates, service names and wildcards; first occurrence order. A missing
// element (std::nullopt) counts as empty.
std::vector<std::string> clean_aliases(const std::string& domain,
                                       const std::vector<std::optional<std::string>>& aliases);

struct PemParts {
  std::string key;    // the first private key block
  std::string cert;   // the first certificate block
  std::string chain;  // the other certificate blocks, joined by "\n"
};
PemParts split_pem(const std::string& text);

// {"not_after": the certificate's end date as openssl prints it, "expired": bool}, read with
// openssl from the first certificate in `cert`; nothing for an empty text. Text that is no
// certificate gives an empty date and false.
std::optional<json> cert_info(const std::string& cert);

// A crontab line (already stripped, not a comment) as its schedule and command: the @keyword
// and the rest, or the five time fields joined by blanks and the rest; nothing when the line
// has no command.
struct CronLine {
  std::string schedule;
  std::string command;
};
std::optional<CronLine> split_cron_line(const std::string& line);

}  // namespace hx::common
