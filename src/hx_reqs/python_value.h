// Record values seen as Python sees them: their truth and their str() text.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::reqs {

// Python's bool(): null, false, zero, "" and empty lists and records are false.
bool truthy(const json& value);

// Python's str() of the value that json.loads would have made.
std::string python_str(const json& value);

}  // namespace hx::reqs
