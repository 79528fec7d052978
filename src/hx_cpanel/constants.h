// The fixed names and texts of the cPanel source.
#pragma once

#include <array>
#include <string_view>

namespace hx::cpanel {

inline constexpr std::string_view MODULE_DOC =
    "cPanel source: list accounts over SSH, fetch pkgacct archives, parse cpmove backups into a manifest.";

// Folders of a cPanel home that belong to cPanel itself, never reported as left out.
inline constexpr std::array<std::string_view, 17> KNOWN_HOME = {
    "public_html", "www",   "mail",    "etc",          "tmp",        "logs",
    "ssl",         "access-logs", "public_ftp", "perl5", "cache", "lscache",
    "cpanel3-skel", "quarantine", "softaculous_backups", "nodevenv", "virtualenv"};

bool known_home_folder(std::string_view name);

}  // namespace hx::cpanel
