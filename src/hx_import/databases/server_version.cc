// The server's VERSION() text read as a version.
#include "hx_import/databases/server_version.h"

#include "base/regex.h"

namespace hx::import {

std::optional<ServerVersion> server_version(const std::string& text) {
  // A whole-text match of three one- or two-digit parts, optionally followed by a suffix starting
  // with '-', '+' or '~': "8.0.36" matches, but "8.0" does not.
  static const Regex form(R"(([0-9]{1,2})\.([0-9]{1,2})\.([0-9]{1,2})(?:[-+~].*)?)");
  std::optional<Match> found = form.full(text);
  if (!found) return std::nullopt;
  ServerVersion version;
  // Each part is at most 99, so the parts cannot overlap: "10.11.6" gives 10*10000 + 11*100 + 6 =
  // 101106.
  version.number = std::stol((*found)[1]) * 10000 + std::stol((*found)[2]) * 100 + std::stol((*found)[3]);
  version.mariadb = text.find("MariaDB") != std::string::npos;
  return version;
}

}  // namespace hx::import
