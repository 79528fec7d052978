// The schedule of a crontab line as cron reads it: five time fields or one of cron's @keywords,
// and the form of it that this server's cron runs at the times the source's cron ran it.
#pragma once

#include <optional>
#include <string>

namespace hx::import {

// The schedule to write for a source's `schedule`: "@reboot", "@hourly", ... or five fields
// separated by blanks or tabs, each a list of "*" or a value or range (names for months and
// weekdays), with an optional "/step", within the field's bounds. Nothing when it is none.
//
// Debian's cron takes a range that wraps past the field's end ("sat-sun", "6-0", "22-2/2") and
// never runs its wrapping part, and cronie refuses a step larger than the field's highest value
// ("*/120" in minutes), which Debian's cron runs at the range's first value alone. Such elements
// are written as the values they name (the wrapping range counted on past the field's end, as
// it was meant; the large step as its first value, which is all any cron that took the line
// ran), in a form both read alike; every other field stays as it was, and a schedule that needs
// no change comes back unchanged.
std::optional<std::string> runnable_schedule(const std::string& schedule);

}  // namespace hx::import
