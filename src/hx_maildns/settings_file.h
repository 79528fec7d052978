// BillionMail's settings file: KEY=VALUE lines.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::maildns {

// The settings of the file at `path` as a map of text to text, in the order of first
// appearance. A file that is missing or cannot be read gives the settings read so far.
json read_settings(const std::string& path);

}  // namespace hx::maildns
