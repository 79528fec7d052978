// Zone-file lines and names: comments, tokens and TTLs of BIND master-file text, and the two
// forms of DNS names the records hold (owners relative to the zone, targets fully qualified).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::maildns {

// For each byte of one physical line: true when it can be zone-file syntax, that is when it
// stands outside double quotes and no backslash escapes it. Quotes that open or close a string
// count as syntax. The quote state starts afresh on every line.
std::vector<bool> syntax_positions(std::string_view line);

// The line cut at its first comment; the white space in front of the ";" stays.
std::string strip_comment(std::string_view line);

// The tokens of a line: double-quoted strings (quotes and escapes kept as written) and runs of
// non-blank characters.
std::vector<std::string> tokens(std::string_view line);

// A TTL token ("300", "5m", "1W") in seconds; nothing when the token is no TTL.
std::optional<int64_t> ttl_seconds(std::string_view token);
// True when the token has the form of a TTL, as the record parser tells TTLs from classes.
bool looks_like_ttl(std::string_view token);

// The owner `name` relative to the zone `domain` ("@" for its apex), lower-cased; nothing when
// the name lies outside the zone. `origin` and `domain` are lower-case without a trailing dot.
std::optional<std::string> relative_name(std::string_view name, std::string_view origin,
                                         std::string_view domain);

// The target `value` fully qualified, ending in "."; an empty target stays empty, so that its
// record is dropped rather than pointed at the origin's empty label.
std::string absolute_name(std::string_view value, std::string_view origin);

}  // namespace hx::maildns
