// Code points, white space, digits and character counts of UTF-8 text.
#include "base/utf8_chars.h"

#include <algorithm>

#include "base/unicode_tables.h"

namespace hx {

uint32_t next_code_point(std::string_view text, size_t& i) {
  auto byte = static_cast<unsigned char>(text[i]);
  // The lead byte sets the sequence length; bytes from 0x80 to 0xC1 (continuation bytes and
  // overlong two-byte leads) give 0 and read as U+FFFD.
  size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
  if (length == 1) {
    ++i;
    return byte;
  }
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps only the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. For "é" (C3 A9), 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
  uint32_t code_point = byte & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    // Only the lead byte is consumed here, so the byte that broke the sequence is read again as a
    // start of its own.
    if ((next & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    code_point = (code_point << 6) | (next & 0x3F);
  }
  i += length;
  return code_point;
}

void append_utf8(std::string& out, uint32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

bool is_python_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_python_printable(uint32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  const tables::CodeRange* end = tables::kUnprintable + tables::kUnprintableCount;
  // Finds the first run that starts after `c`, so the run just before it is the only one that can
  // hold `c`.
  const tables::CodeRange* after =
      std::upper_bound(tables::kUnprintable, end, c, [](uint32_t value, const tables::CodeRange& range) {
        return value < range.first;
      });
  return after == tables::kUnprintable || c > (after - 1)->last;
}

int decimal_value(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80) return -1;
  const uint32_t* end = tables::kDigitZeros + tables::kDigitZeroCount;
  // Finds the greatest zero not above `c`; `c` is a digit only when it lies less than ten past it.
  // A zero at 0x0660 makes 0x0665 read as 5.
  const uint32_t* after = std::upper_bound(tables::kDigitZeros, end, c);
  if (after == tables::kDigitZeros) return -1;
  uint32_t zero = *(after - 1);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

std::string inner_characters(std::string_view text) {
  if (text.empty()) return {};
  size_t i = 0;
  next_code_point(text, i);
  size_t first_end = i;
  size_t last_start = first_end;
  while (i < text.size()) {
    last_start = i;
    next_code_point(text, i);
  }
  // One character leaves `last_start` at `first_end`: "ab" gives first_end 1 and last_start 1, so
  // the result is empty. "abc" gives "b".
  if (last_start <= first_end) return {};
  return std::string(text.substr(first_end, last_start - first_end));
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  // Each invalid byte counts as one character, matching the one-byte step of next_code_point.
  while (i < text.size()) {
    next_code_point(text, i);
    ++count;
  }
  return count;
}

}  // namespace hx
