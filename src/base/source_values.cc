// The byte and length rules for values read from a source.
#include "base/source_values.h"

#include "base/python_value.h"

namespace hx {

// The set is built with an explicit length of 3 so that NUL is one of its bytes; a plain literal
// would end at the NUL and search only for line feed and carriage return.
bool breaks_line(std::string_view value) {
  return value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

bool domain_fits(std::string_view name) {
  // One final dot is dropped before counting, so "example.com." is measured as its 11 bytes
  // without the dot.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string_view::npos ? name.size() : dot;
    // Each label runs from `start` to the next dot; an empty label, as in "a..b", has length 0 and
    // passes.
    if (end - start > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string shown_value(std::string_view value) {
  constexpr size_t kShown = 80;
  size_t end = 0;
  // Each pass takes one lead byte and then its continuation bytes, so 80 characters are kept and a
  // cut never splits a UTF-8 sequence; a stray byte counts as one character.
  for (size_t count = 0; end < value.size() && count < kShown; ++count) {
    ++end;
    while (end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) ++end;
  }
  std::string shown = python_repr(std::string(value.substr(0, end)));
  return end < value.size() ? shown + "..." : shown;
}

std::string domain_name_fault(std::string_view name) {
  // The control-character check comes first, so a name with both faults is reported for its
  // control character.
  if (has_control_byte(name)) return "it holds a line break or another control character";
  if (!domain_fits(name)) return "it is longer than DNS allows (253 bytes, 63 in a label)";
  return "";
}

bool crypt_hash_form(std::string_view hash) {
  auto alphanumeric = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (hash.size() < 2 || hash[0] != '$') return false;
  size_t at = 1;
  while (at < hash.size() && alphanumeric(hash[at])) ++at;
  // `at == 1` means no scheme characters and `at == size` means no second "$"; "$1$salt$hash"
  // passes, "$$x" and "$1" fail.
  if (at == 1 || at == hash.size() || hash[at] != '$') return false;
  for (char c : hash.substr(at + 1))
    if (!alphanumeric(c) && std::string_view("./$=,+-").find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace hx
