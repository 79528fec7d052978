// Reading the members of a record the way the host reads a dict's values: a missing key and the
// type name that its errors show (truth and text form are in base/python_value.h).
#pragma once

#include <string>
#include <string_view>

#include "base/json_file.h"

namespace hx::maildns {

// record[key]; raises hx::KeyError naming the key when it is missing.
const json& member(const json& record, std::string_view key);
// record.get(key): null when the key is missing.
const json& member_or_null(const json& record, std::string_view key);

// The host's type name of a value ("str", "int", "NoneType", ...), for error messages.
std::string type_name(const json& value);

// The value as text; raises AttributeError, as calling the text operation `operation` on a
// value that is no text would.
const std::string& text_member(const json& value, std::string_view operation);

}  // namespace hx::maildns
