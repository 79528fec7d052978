// MariaDB's uca1400 collations mapped to the collation of another server that keeps apart all
// that they keep apart.
#pragma once

#include <optional>
#include <string>

#include "hx_import/databases/server_version.h"

namespace hx::import {

// The server-less fix, as the module shows it: every uca1400 collation becomes its charset's
// unicode_ci.
extern const char* const COLLATION_FIX_PATTERN;

// The collation of this server for MariaDB's uca1400 collation `name`: the same distinctions
// (accents, case) or more, never fewer; nothing when it has none.
std::optional<std::string> fitting_collation(const std::string& name, const ServerVersion& server);

// `text` with each uca1400 collation replaced by the one `server` takes (fitting_collation); without
// a server, by the charset's unicode_ci. Raises Error for a collation that the server has no
// match for.
std::string rewrite_collations(const std::string& text, const ServerVersion* server);

}  // namespace hx::import
