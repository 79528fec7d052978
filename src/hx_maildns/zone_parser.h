// The BIND zone parser: a zone file's text to the records that the zone carries over.
#pragma once

#include <string_view>

#include "base/json_file.h"

namespace hx::maildns {

// The records of a zone file as a list of ZoneRecord objects {name, type, ttl, priority, value}
// in the order of their lines: owners relative to the zone ("@" for the apex), only the types of
// RECORD_TYPES, no SOA. A TXT value is the text the record serves: its pieces run together with
// their quotes and escapes undone. Raises hx::ValueError for an MX or SRV priority that is no
// integer.
json parse_bind(std::string_view text, std::string_view domain);

}  // namespace hx::maildns
