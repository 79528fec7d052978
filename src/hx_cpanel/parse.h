// The account parser: one unpacked cPanel account into the scan's manifest.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::cpanel {

// The manifest of the account unpacked at `root` (the directory holding cp/). Reads only
// below `root`; a path that leads out of it is treated as missing, or refused with a warning
// where a site, a dump or a login would be built on it.
json parse(const std::string& jid, const std::string& root);

}  // namespace hx::cpanel
