// A text as a MySQL string literal, for the statements sent to a source's server.
#pragma once

#include <string>
#include <string_view>

namespace hx {

// Between single quotes, every single quote and backslash doubled: the value is asked for byte
// for byte and can never end its literal early.
inline std::string sql_literal(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

}  // namespace hx
