// A record's field in the host's str() form, for values that land in messages (a size, a
// certificate date, a panel's reason).
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::import {

// A record's field as text; `missing` when the record lacks it.
std::string field_text(const json& record, const std::string& key, const std::string& missing = "None");

}  // namespace hx::import
