// Database names as the scans of a source take them.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace hx {

// A name that begins otherwise than with a letter, a digit, "_" or "$" ("-" above all) would be
// read as an option by the clients that are handed it.
inline bool database_name_may_lead(std::string_view name) {
  if (name.empty()) return false;
  unsigned char first = static_cast<unsigned char>(name[0]);
  return (first < 0x80 && std::isalnum(first)) || first == '_' || first == '$';
}

// The scan's warning for a database that the rule above leaves out.
inline std::string database_left_out(std::string_view name) {
  return "Database " + std::string(name) +
         " is left out: a database name must begin with a letter, a digit, \"_\" or \"$\"";
}

}  // namespace hx
