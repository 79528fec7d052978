// MariaDB's uca1400 collations mapped to the collation of another server with the same case and
// accent rules, which keeps apart the letters and digits that they keep apart.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "hx_import/databases/server_version.h"

namespace hx::import {

// The server-less fix, as the module shows it: every uca1400 collation becomes its charset's
// unicode_ci.
extern const char* const COLLATION_FIX_PATTERN;

// The collation of this server for MariaDB's uca1400 collation `name`: the same case and accent
// rules, or stricter ones where this server has none or its order of those rules merges letters
// or digits that the source keeps apart; nothing when it has none. With
// `server.strict_collations`, one that keeps apart all that the source keeps apart, symbols too
// (case- and accent-sensitive).
std::optional<std::string> fitting_collation(const std::string& name, const ServerVersion& server);

// Whether the collation that `server` takes for `name` merges symbols that the source keeps
// apart (the circled Hangul with their syllables), so that its strict target differs.
bool merges_symbols(const std::string& name, const ServerVersion& server);

// How many uca1400 collations that merge symbols rewrite_collations has written in this process.
size_t symbol_merging_rewrites();

// `text` with each uca1400 collation replaced by the one `server` takes (fitting_collation); without
// a server, by the charset's unicode_ci. Raises Error for a collation that the server has no
// match for.
std::string rewrite_collations(const std::string& text, const ServerVersion* server);

// `text` with MySQL's root-order 0900 collations (what a MySQL 8 or 9 dump names for its tables
// and for the connection around its triggers and routines) replaced by MariaDB's uca1400 ones of
// the same rules and the same NO PAD comparison, on a server that has them; unchanged elsewhere.
// MySQL's language tailorings are left as they are.
std::string rewrite_mysql_collations(const std::string& text, const ServerVersion& server);

}  // namespace hx::import
