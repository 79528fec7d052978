// Characters of UTF-8 text as Python's str counts, cuts and reads them: code points, decimal
// digits of every script, printable characters, and the host's white space as a
// regular-expression class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hx {

// The host's `\S`: PCRE2's own white space lacks U+001C to U+001F and U+0085.
inline constexpr const char* kNonSpaceClass =
    "[^\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}"
    "\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

// The code point at `i`, moving `i` past it; a byte that starts no valid sequence reads as
// U+FFFD and moves one byte.
uint32_t next_code_point(std::string_view text, size_t& i);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, uint32_t code_point);

// str.isspace() for one character.
bool is_python_space(uint32_t code_point);

// str.isprintable() for one character: false for control, format, private-use, unassigned and
// surrogate code points and for every separator but the space.
bool is_python_printable(uint32_t code_point);

// The value of a decimal digit (category Nd, any script), or -1.
int decimal_value(uint32_t code_point);

// str[1:-1]: the text without its first and its last character.
std::string inner_characters(std::string_view text);

// len(str): the number of characters.
size_t character_count(std::string_view text);

}  // namespace hx
