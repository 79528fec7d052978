// Values of a MailboxEntry as the mail-server client takes them.
#include "hx_maildns/box_values.h"

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/python_int.h"
#include "base/python_value.h"
#include "hx_maildns/record_values.h"

namespace hx::maildns {

// member raises KeyError for a missing key. A present value of any kind is turned into text by
// python_str.
std::string box_text(const json& box, std::string_view key) { return python_str(member(box, key)); }

std::string box_text_or_empty(const json& box, std::string_view key) {
  const json& value = member_or_null(box, key);
  // Any falsy value gives the empty text, not its text form. For example 0, false, null or "" all
  // yield "".
  return python_truth(value) ? python_str(value) : std::string();
}

int64_t box_integer(const json& box, std::string_view key) {
  const json& value = member_or_null(box, key);
  // Mirrors int(box.get(key) or 0): a missing key and every falsy value give 0 before any type is
  // looked at.
  if (!python_truth(value)) return 0;
  switch (value.type()) {
    case json::value_t::boolean:
      // Only true can reach this case, because false was already turned into 0 above.
      return 1;
    case json::value_t::number_integer:
      return value.get<int64_t>();
    case json::value_t::number_unsigned: {
      uint64_t number = value.get<uint64_t>();
      // An unsigned value above the int64 maximum is clamped. For example 18446744073709551615
      // becomes 9223372036854775807.
      return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                 : static_cast<int64_t>(number);
    }
    case json::value_t::number_float: {
      double number = std::trunc(value.get<double>());
      if (std::isnan(number)) throw ValueError("cannot convert float NaN to integer");
      // Values are cut toward zero first, so 2.9 gives 2 and -2.9 gives -2. Beyond ±9.2e18, which
      // is below 2^63, the result is clamped so the cast stays in range.
      if (number >= 9.2e18) return std::numeric_limits<int64_t>::max();
      if (number <= -9.2e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(number);
    }
    case json::value_t::string: {
      std::optional<int64_t> number = pystr::read_int(value.get_ref<const std::string&>());
      // A text that read_int refuses raises the same message Python's int() would raise, e.g.
      // "invalid literal for int() with base 10: 'abc'".
      if (!number) throw ValueError("invalid literal for int() with base 10: '" + value.get<std::string>() + "'");
      return *number;
    }
    default:
      // A non-empty array or object falls through to here, with the value's type named in the
      // message.
      throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                      type_name(value) + "'");
  }
}

// quota_mb is read as box_integer reads it, then multiplied with saturation, so a huge quota
// clamps instead of overflowing. A missing or falsy quota_mb gives 0.
int64_t quota_bytes(const json& box) { return pystr::saturating_multiply(box_integer(box, "quota_mb"), kMegabyte); }

}  // namespace hx::maildns
