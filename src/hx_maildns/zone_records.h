// Zone record lines: one ZoneRecord as one line of a BIND master file, in a form that always
// loads as exactly that one record.
#pragma once

#include <string>
#include <string_view>

#include "base/json_file.h"

namespace hx::maildns {

// TXT data as quoted character-strings separated by blanks: `\` and `"` escaped, control
// characters written as \DDD; each string holds at most 250 characters and 255 bytes and never
// ends inside an escape.
std::string txt_data(std::string_view value);

// A DNS name as zone-file text: characters that would end the name or the line (control
// characters, blanks, quotes, parentheses, semicolons) and a backslash that escapes none of the
// others are written as \DDD. Escapes already in the name stay; a backslash that begins no
// escape the zone file can read (one followed by digits that are not three, or above 255) is
// written as \092.
std::string zone_name(std::string_view name);

// A record's owner relative to its zone as zone-file text: letters, digits, "-", "_", "*" and
// the dots between labels as they are, escapes already in the name as zone_name keeps them, every
// other byte (a dot that would leave a label empty included) as \DDD.
std::string owner_name(std::string_view name);

// One line (no line break) of five TAB-separated fields: owner, TTL, "IN", type, data.
// Raises hx::KeyError for a missing name, type or value; ValueError for a TTL that is no
// integer, a type that is no type name, or data other than a name or text that would reach
// beyond its line (a control character, a parenthesis outside quotes, an open quote, a final
// backslash); TypeError for a priority that is no number; AttributeError for a TXT,
// MX, CNAME or NS value that is no text.
std::string zone_line(std::string_view domain, const json& record);

// The TTL written for a record's `ttl` member: 14400 when unset or out of range, at least 60.
int64_t written_ttl(const json& ttl);

}  // namespace hx::maildns
