// Text helpers shared by every module.
#include "base/text.h"

#include <cstdint>

namespace hx {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The number of continuation bytes a lead byte announces and the allowed range of the first one
// (Unicode's table of well-formed sequences); 0 continuation bytes marks an invalid lead.
struct Lead {
  int continuation;
  unsigned char low;
  unsigned char high;
};

// The narrowed first-continuation ranges keep out overlong forms (E0, F0), UTF-16 surrogates (ED)
// and code points past U+10FFFF (F4); C0, C1 and F5 to FF fall through to 0 and are never leads.
Lead lead_of(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the well-formed sequence at `i`, or minus the length of its maximal invalid prefix.
long sequence_at(std::string_view bytes, size_t i) {
  auto byte = static_cast<unsigned char>(bytes[i]);
  if (byte < 0x80) return 1;
  Lead lead = lead_of(byte);
  if (lead.continuation == 0) return -1;
  size_t length = 1;
  for (int k = 0; k < lead.continuation; ++k) {
    // Input that ends mid-sequence gives the bytes read so far as one invalid prefix: "\xE2\x82"
    // at the end returns -2, so one U+FFFD covers both bytes.
    if (i + length >= bytes.size()) return -static_cast<long>(length);
    auto next = static_cast<unsigned char>(bytes[i + length]);
    unsigned char low = k == 0 ? lead.low : 0x80;
    unsigned char high = k == 0 ? lead.high : 0xBF;
    // The offending byte is not counted, so it is examined again as the start of the next
    // sequence: "\xE2A" yields -1 and then 'A'.
    if (next < low || next > high) return -static_cast<long>(length);
    ++length;
  }
  return static_cast<long>(length);
}

// Besides space and tab through carriage return, 0x1C to 0x1F count as white space, as Python's
// str methods treat them.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

}  // namespace

std::string decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    long n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      // `n` is never 0, so the loop always advances, by the whole invalid prefix.
      i += -n;
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    long n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // The LF after a CR is skipped, so "a\r\nb" becomes "a\nb" while "\r\r\n" becomes "\n\n".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty text gives no lines, and text ending in "\n" gives no empty last piece.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Only non-empty runs are kept, so leading or trailing white space adds no empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string strip(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // `substr` clamps to the text, so a prefix longer than the text compares unequal and gives
  // false.
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64_lenient(std::string_view line) {
  std::string data;
  for (char c : line)
    if (c == '=' || base64_value(c) >= 0) data += c;
  std::string out;
  unsigned bits = 0;
  int pending = 0;  // bits held
  int quad = 0;     // position within the current group of four
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '=') {
      // A pad before the third character of a group, or a lone pad after the third, is skipped.
      if (quad < 2 || (quad == 2 && (i + 1 >= data.size() || data[i + 1] != '='))) continue;
      // Clearing `pending` drops the leftover bits of the padded group, so the check after the
      // loop accepts it.
      pending = 0;
      quad = 0;
      break;
    }
    // Old bits shift out of the unsigned `bits` and are lost without harm, as only the low
    // `pending` + 8 bits are ever read.
    bits = (bits << 6) | base64_value(c);
    pending += 6;
    quad = (quad + 1) % 4;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>((bits >> pending) & 0xFF);
    }
  }
  // Leftover bits with no closing padding make the input fail: "QQ" leaves 4 bits and returns
  // nullopt.
  if (pending != 0) return std::nullopt;
  return out;
}

}  // namespace hx
