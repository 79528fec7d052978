// A value is left bare only when every byte is one that no POSIX shell treats specially.
#include "base/shell_quote.h"

namespace hx {
namespace {

bool safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view value) {
  if (value.empty()) return "''";
  bool bare = true;
  for (char c : value) bare = bare && safe(c);
  if (bare) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

}  // namespace hx
