// Control characters in values from outside: the test a writer of a line-based file makes
// before a value goes in, and the escaped form in which a log message carries such a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hx {

// True when `text` holds a byte below 0x20 (line feed, carriage return, NUL and the others) or
// DEL: what no line of Pure-FTPd's file, a crontab, a zone file or a mail store's name carries.
bool has_control_byte(std::string_view text);

// Appends the escape of a C0 control character or DEL as Python's repr() writes it (\n, \r, \t
// or \xHH) and returns true; any other byte appends nothing and returns false.
bool append_control_escape(std::string& out, unsigned char byte);

// Appends the escape of a code point as Python's repr() writes one that is not printable:
// \xHH up to U+00FF, \uHHHH up to U+FFFF, \UHHHHHHHH beyond.
void append_code_point_escape(std::string& out, uint32_t code_point);

// `text` as one line of a message: each C0 and C1 control character and DEL written as \n, \r,
// \t or \xHH, the Unicode line and paragraph separators as \u2028 and \u2029, as Python's
// repr() writes them; everything else (a byte that starts no UTF-8 character included) as it is.
std::string escape_controls(std::string_view text);

// One line of a trace: escape_controls of the line without its final line feed, which stays.
std::string escape_controls_keep_end(std::string_view line);

}  // namespace hx
