// The zone-file builder: the whole zone file for aaPanel's DNS server from a zone's records.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"

namespace hx::maildns {

struct ZoneBuild {
  std::string domain;               // without a trailing dot
  json records = json::array();     // ZoneRecord objects
  std::vector<std::string> ns;      // this server's name servers; empty: the source's
  std::string ip_from;              // with ip_to: the address records move from ...
  std::string ip_to;                // ... to this one
  json mail_records = json::array();  // the mail server's records for the domain
  std::string serial;               // ten digits, the date and "01"
};

// The zone file's text: the SOA and apex NS lines, then a line for every record kept, each
// line ending in a line feed. Raises hx::KeyError for a member a step needs, hx::ValueError for
// an ip_to that is no address of a moved record's family, and every error of zone_line.
std::string build_zone(const ZoneBuild& build);

// The serial of a zone built now: today's local date as YYYYMMDD followed by "01".
std::string today_serial();

}  // namespace hx::maildns
