// Text operations with the results of Python's str methods, for values that come from outside
// (page fields, panel records) and may hold any Unicode text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::common {

// str.strip(): Unicode white space removed at both ends.
std::string python_strip(std::string_view text);

// str.split() without arguments: runs of Unicode white space separate words.
std::vector<std::string> python_split(std::string_view text);

// str.lower(), through the C library's Unicode case table (ASCII only where the system has no
// UTF-8 locale).
std::string python_lower(std::string_view text);

// int(text) in base 10: blanks around, a sign, digits with single "_" between them. Nothing for
// any other text.
std::optional<long long> python_int(std::string_view text);

// ValueError's text for a literal that int() refuses.
std::string int_literal_error(std::string_view text);

}  // namespace hx::common
