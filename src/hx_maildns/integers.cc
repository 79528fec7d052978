// Reading integers the way the host's int() does, without overflow.
#include "hx_maildns/integers.h"

#include <limits>

#include "hx_maildns/str_rules.h"
#include "hx_maildns/utf8_chars.h"

namespace hx::maildns {

int64_t saturating_multiply(int64_t a, int64_t b) {
  int64_t result = 0;
  if (!__builtin_mul_overflow(a, b, &result)) return result;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t result = 0;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

std::optional<int64_t> read_int(std::string_view text) {
  std::string body = pystr::strip(text);
  size_t i = 0;
  bool negative = false;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
    negative = body[i] == '-';
    ++i;
  }
  int64_t value = 0;
  bool digit_before = false;  // the last character was a digit: an underscore may follow
  bool any_digit = false;
  while (i < body.size()) {
    if (body[i] == '_') {
      if (!digit_before) return std::nullopt;
      digit_before = false;
      ++i;
      continue;
    }
    int digit = decimal_value(next_code_point(body, i));
    if (digit < 0) return std::nullopt;
    // Accumulated with the sign, so that the most negative value is reached exactly.
    value = saturating_add(saturating_multiply(value, 10), negative ? -digit : digit);
    digit_before = true;
    any_digit = true;
  }
  if (!any_digit || !digit_before) return std::nullopt;
  return value;
}

}  // namespace hx::maildns
