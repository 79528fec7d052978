// Reading integers the way Python's int() does, without overflow.
#include "base/python_int.h"

#include <limits>

#include "base/python_text.h"
#include "base/python_value.h"
#include "base/utf8_chars.h"

namespace hx::pystr {
namespace {

// The value read and whether any digit overflowed, so that it was held at a bound.
struct Reading {
  int64_t value;
  bool held_at_bound;
};

std::optional<Reading> read(std::string_view text) {
  std::string body = strip(text);
  size_t i = 0;
  bool negative = false;
  // Only one sign is taken: in "+-5" the '-' is then read as a digit and refused.
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
    negative = body[i] == '-';
    ++i;
  }
  int64_t value = 0;
  bool held = false;
  bool digit_before = false;  // the last character was a digit: an underscore may follow
  bool any_digit = false;
  while (i < body.size()) {
    if (body[i] == '_') {
      // An underscore must follow a digit, which refuses "_1" and "1__2". A trailing "1_" is
      // refused below.
      if (!digit_before) return std::nullopt;
      digit_before = false;
      ++i;
      continue;
    }
    // next_code_point() advances i over one code point of any length. A negative value means the
    // character is no decimal digit in any script.
    int digit = decimal_value(next_code_point(body, i));
    if (digit < 0) return std::nullopt;
    // Accumulated with the sign, so that the most negative value is reached exactly.
    int64_t next = 0;
    // Once held, each later digit overflows again, so the value stays at the bound. For
    // "-9223372036854775808", -922337203685477580 * 10 + -8 gives the minimum exactly; building
    // 9223372036854775808 first and negating it would overflow.
    if (__builtin_mul_overflow(value, 10, &next) || __builtin_add_overflow(next, negative ? -digit : digit, &next)) {
      held = true;
      next = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = next;
    digit_before = true;
    any_digit = true;
  }
  // Refuses "", "+" and a trailing underscore such as "1_".
  if (!any_digit || !digit_before) return std::nullopt;
  return Reading{value, held};
}

}  // namespace

int64_t saturating_multiply(int64_t a, int64_t b) {
  int64_t result = 0;
  if (!__builtin_mul_overflow(a, b, &result)) return result;
  // The exact product lies beyond the bound whose sign the operands give: INT64_MAX * 2 gives the
  // maximum, -3 * INT64_MAX the minimum.
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t result = 0;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  // An addition can overflow only toward the sign of b, so a negative b gives the minimum.
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

std::optional<int64_t> read_int(std::string_view text) {
  std::optional<Reading> reading = read(text);
  if (!reading) return std::nullopt;
  return reading->value;
}

std::optional<int64_t> read_int_in_range(std::string_view text) {
  std::optional<Reading> reading = read(text);
  // A held value means the text named a number outside int64_t, so nothing is returned.
  if (!reading || reading->held_at_bound) return std::nullopt;
  return reading->value;
}

std::string int_literal_error(std::string_view text) {
  // The literal is quoted as Python's repr() would quote it, escapes included.
  return "invalid literal for int() with base 10: " + python_repr(std::string(text));
}

}  // namespace hx::pystr
