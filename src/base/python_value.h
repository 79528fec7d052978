// Record values seen as Python sees the values that json.loads makes: their truth, their str()
// and their repr().
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx {

// Python's bool(): null, false, zero, "" and empty lists and records are false.
bool python_truth(const json& value);

// Python's str(): text as it is, None, True and False, numbers in decimal, containers with
// their items' repr().
std::string python_str(const json& value);

// Python's repr() of a text: single quotes unless only double quotes avoid escaping, and every
// character that str.isprintable() refuses escaped as \xHH, \uHHHH or \UHHHHHHHH (\n, \r and
// \t by name), so that it is one line for every reader.
std::string python_repr(const std::string& text);

}  // namespace hx
