// The schedule of a crontab line as cron reads it: five time fields or one of cron's @keywords.
#pragma once

#include <string>

namespace hx::import {

// True for "@reboot", "@hourly", ... or five fields separated by blanks or tabs, each a list of
// "*" or a value or range (names for months and weekdays), with an optional "/step", within the
// field's bounds.
bool cron_schedule(const std::string& schedule);

}  // namespace hx::import
