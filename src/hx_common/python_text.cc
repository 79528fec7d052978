// Python's str semantics over UTF-8 text.
#include "hx_common/python_text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <limits>

namespace hx::common {
namespace {

// One code point of `text` at `i`, with its length; a byte that starts no valid sequence stands
// for itself.
struct CodePoint {
  uint32_t value;
  size_t length;
};

CodePoint code_point_at(std::string_view text, size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  // The lead byte fixes the length: 0xC0–0xDF gives 2, 0xE0–0xEF 3, 0xF0 and above 4; a
  // continuation byte 0x80–0xBF gives 0 and falls to the single-byte case.
  size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
  // A sequence cut off by the end of the text yields its lead byte alone, so every caller advances
  // by at least one byte.
  if (length <= 1 || i + length > text.size()) return {byte, 1};
  // The mask keeps the lead's payload bits (0x1F for two bytes): C3 A9 gives 0x03, then (0x03 <<
  // 6) | 0x29 = 0xE9.
  uint32_t value = byte & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    // A byte without the 10xxxxxx pattern ends the attempt; only the lead is consumed, and the
    // next byte is read afresh.
    if ((next & 0xC0) != 0x80) return {byte, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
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

// str.isspace() for one character.
bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

locale_t utf8_locale() {
  // Looked up once; the first name that newlocale accepts wins, and a zero result, meaning no
  // UTF-8 locale, is what python_lower checks for.
  static locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t found = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return found;
    return static_cast<locale_t>(0);
  }();
  return locale;
}

}  // namespace

std::string python_strip(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    CodePoint c = code_point_at(text, begin);
    if (!is_space(c.value)) break;
    begin += c.length;
  }
  // end tracks the byte after the last non-space code point, so trailing space is dropped without
  // decoding backwards: " ab" and a newline give begin 1, end 3, "ab"; text of only space gives an
  // empty result.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    CodePoint c = code_point_at(text, i);
    i += c.length;
    if (!is_space(c.value)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> python_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    CodePoint c = code_point_at(text, i);
    if (is_space(c.value)) {
      if (!word.empty()) words.push_back(std::move(word));
      // clear() puts the moved-from word into a known empty state before it collects the next one.
      word.clear();
    } else {
      word.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  // The last word has no space after it to flush it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string python_lower(std::string_view text) {
  locale_t locale = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    CodePoint c = code_point_at(text, i);
    if (c.value < 0x80) {
      // ASCII is lowered directly, with or without a locale.
      out += static_cast<char>(c.value >= 'A' && c.value <= 'Z' ? c.value + 32 : c.value);
    } else if (c.length == 1 || !locale) {
      out.append(text.substr(i, c.length));
    } else if (c.value == 0x130) {
      // Capital I with dot above has a two-character lower case.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, static_cast<uint32_t>(towlower_l(static_cast<wint_t>(c.value), locale)));
    }
    i += c.length;
  }
  return out;
}

std::optional<long long> python_int(std::string_view text) {
  std::string digits = python_strip(text);
  size_t i = 0;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
  // A sign alone, or empty text, has no digits and fails.
  if (i == digits.size()) return std::nullopt;
  unsigned long long value = 0;
  // limit is 2^63, the magnitude of the lowest long long, so "-9223372036854775808" is accepted
  // while a positive 2^63 is refused below.
  const unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1;
  bool previous_digit = false;
  for (; i < digits.size(); ++i) {
    char c = digits[i];
    if (c == '_') {
      // An underscore needs a digit before it and text after it: "1_0" passes, while "_1", "1_"
      // and "1__0" fail.
      if (!previous_digit || i + 1 == digits.size()) return std::nullopt;
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > limit) return std::nullopt;
    previous_digit = true;
  }
  if (!negative && value == limit) return std::nullopt;
  // Negation happens in unsigned arithmetic, so a magnitude of 2^63 becomes the lowest long long.
  return negative ? static_cast<long long>(0 - value) : static_cast<long long>(value);
}

std::string int_literal_error(std::string_view text) {
  // repr() of the text: single quotes unless it holds one and no double quote.
  bool double_quotes = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  char quote = double_quotes ? '"' : '\'';
  std::string literal(1, quote);
  static const char hex[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == quote) {
      literal += '\\';
      literal += c;
    } else if (c == '\n') {
      literal += "\\n";
    } else if (c == '\r') {
      literal += "\\r";
    } else if (c == '\t') {
      literal += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      literal += "\\x";
      literal += hex[byte >> 4];
      literal += hex[byte & 15];
    } else {
      literal += c;
    }
  }
  literal += quote;
  return "invalid literal for int() with base 10: " + literal;
}

}  // namespace hx::common
