// Python's str rules over UTF-8 text, on the interpreter's Unicode tables.
#include "base/python_text.h"

#include <algorithm>
#include <cstdint>

#include "base/unicode_tables.h"
#include "base/utf8_chars.h"

namespace hx::pystr {
namespace {

struct CodePoint {
  uint32_t value;
  size_t length;
};

// One code point at `i` and its length in bytes; a byte that starts no valid sequence reads as
// U+FFFD of length 1.
CodePoint code_point_at(std::string_view text, size_t i) {
  // next_code_point() moves `next` past the code point it reads, so the length is how far it
  // moved.
  size_t next = i;
  uint32_t value = next_code_point(text, next);
  return {value, next - i};
}

bool is_line_break(uint32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    CodePoint c = code_point_at(text, i);
    std::string_view original = text.substr(i, c.length);
    i += c.length;
    // A byte that starts no valid sequence reads as U+FFFD with length 1, while a real ASCII
    // character has length 1 and a value below 0x80. Length 1 with a value of 0x80 or more
    // therefore marks an invalid byte, here and in the functions below.
    if (c.length == 1 && c.value >= 0x80) {  // an invalid byte stays as it is
      out += original;
      continue;
    }
    // Each table entry maps to a single code point through append_utf8, so this two-character
    // lower case is handled before the table is searched.
    if (c.value == 0x130) {  // capital I with dot above lowers to two characters
      out += "i\xCC\x87";
      continue;
    }
    const tables::CaseMapping* end = tables::kLower + tables::kLowerCount;
    // The binary search needs kLower sorted by `from`. A code point not in the table keeps its
    // original bytes.
    const tables::CaseMapping* found = std::lower_bound(
        tables::kLower, end, c.value, [](const tables::CaseMapping& m, uint32_t value) { return m.from < value; });
    if (found != end && found->from == c.value)
      append_utf8(out, found->to);
    else
      out += original;
  }
  return out;
}

std::optional<std::string> upper_ascii(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    CodePoint c = code_point_at(text, i);
    i += c.length;
    if (c.value < 0x80 && c.length == 1) {
      char byte = static_cast<char>(c.value);
      // For an ASCII byte only a to z change, by 32: 'a' (97) becomes 'A' (65).
      out += byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 32) : byte;
      continue;
    }
    const tables::AsciiUpper* end = tables::kAsciiUpper + tables::kAsciiUpperCount;
    // A linear search, so kAsciiUpper needs no order.
    const tables::AsciiUpper* found = std::find_if(
        tables::kAsciiUpper, end, [&](const tables::AsciiUpper& m) { return m.from == c.value; });
    // A character with no entry gives nothing. So does an invalid byte, even if its U+FFFD reading
    // had an entry.
    if (found == end || c.length == 1) return std::nullopt;
    out += found->to;
  }
  return out;
}

std::string strip(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    CodePoint c = code_point_at(text, begin);
    // Leading white space ends at the first other character or invalid byte.
    if (!is_python_space(c.value) || (c.length == 1 && c.value >= 0x80)) break;
    begin += c.length;
  }
  // The end is found by rstrip(), since code points are read forward only.
  return rstrip(text.substr(begin));
}

std::string rstrip(std::string_view text) {
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    CodePoint c = code_point_at(text, i);
    i += c.length;
    // end becomes the offset just after the last character that is not white space. All-space text
    // leaves it at 0 and gives "".
    if (!is_python_space(c.value) || (c.length == 1 && c.value >= 0x80)) end = i;
  }
  return std::string(text.substr(0, end));
}

std::string strip_chars(std::string_view text, std::string_view chars) {
  // Works on bytes. An ASCII byte of `chars` can never match inside a multi-byte UTF-8 sequence,
  // whose bytes are all 0x80 or more. Text made only of `chars` gives "".
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(chars);
  return std::string(text.substr(begin, end + 1 - begin));
}

std::vector<std::string> split(std::string_view text, int max_split) {
  std::vector<std::string> words;
  size_t i = 0;
  // Leaves the character read in c, so that the caller can step over its length.
  auto space_at = [&](size_t at, CodePoint& c) {
    c = code_point_at(text, at);
    return is_python_space(c.value) && !(c.length == 1 && c.value >= 0x80);
  };
  for (;;) {
    CodePoint c{};
    while (i < text.size() && space_at(i, c)) i += c.length;
    // Empty or all-space text gives no words.
    if (i >= text.size()) break;
    if (max_split >= 0 && static_cast<int>(words.size()) == max_split) {
      // The rest starts at the current word and keeps its trailing white space: split("a b  c ",
      // 1) gives "a" and "b  c ", and max_split 0 gives the whole text without its leading white
      // space.
      words.emplace_back(text.substr(i));
      break;
    }
    size_t start = i;
    while (i < text.size() && !space_at(i, c)) i += c.length;
    words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// "" gives one empty field, "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
std::vector<std::string> split_at(std::string_view text, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      fields.emplace_back(text.substr(start));
      return fields;
    }
    fields.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> splitlines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    CodePoint c = code_point_at(text, i);
    // An invalid byte never ends a line, even though U+FFFD is read for it.
    if (!is_line_break(c.value) || (c.length == 1 && c.value >= 0x80)) {
      i += c.length;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += c.length;
    // CR LF counts as one line end.
    if (c.value == '\r' && i < text.size() && text[i] == '\n') ++i;
    start = i;
  }
  // A final line end adds no empty line: "a\n" gives "a", and "\n" gives one empty line.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> file_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes can be scanned directly, since CR and LF are ASCII and never occur inside a multi-byte
    // character. "a\r\rb" gives "a", "" and "b".
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

bool digits_only(std::string_view text) {
  // Only ASCII digits count here, unlike read_int(), which takes digits of any script.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace hx::pystr
