// Wall-clock helpers: epoch seconds for records, local time for ids and log lines.
#pragma once

#include <cstdint>
#include <string>

namespace hx {

int64_t now_seconds();

// The current local time formatted with strftime's `format`.
std::string local_time(const char* format);

}  // namespace hx
