// The text form of a record value as the host's str() writes it, for values that land in
// messages (a size, a certificate date, a panel's reason).
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::import {

std::string value_text(const json& value);

// A record's field as text; `missing` when the record lacks it.
std::string field_text(const json& record, const std::string& key, const std::string& missing = "None");

// Python's truth value of a record value: null, false, 0, "" and empty containers are false.
bool truthy(const json& value);

}  // namespace hx::import
