// Python's str methods over UTF-8 text, for values that come from outside (page fields, panel
// records, what a source server gives): case mapping, Unicode white space and line boundaries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::pystr {

// str.lower(): every character's Unicode default lower case.
std::string lower(std::string_view text);

// str.upper() where it can give ASCII: ASCII letters and the characters whose upper case is
// ASCII (such as U+0131 to "I") are mapped; nothing is returned when some other character would
// stay outside ASCII, since the result is only compared with ASCII names.
std::optional<std::string> upper_ascii(std::string_view text);

// str.strip() without arguments: Unicode white space removed at both ends.
std::string strip(std::string_view text);

// str.rstrip() without arguments: Unicode white space removed at the end.
std::string rstrip(std::string_view text);

// str.strip(chars) for a set of ASCII characters.
std::string strip_chars(std::string_view text, std::string_view chars);

// str.split() without a separator: runs of Unicode white space separate the words. With
// `max_split` >= 0, at most that many splits are made and the rest is kept after its leading
// white space, trailing white space included.
std::vector<std::string> split(std::string_view text, int max_split = -1);

// str.split(separator) for one ASCII character: empty fields are kept.
std::vector<std::string> split_at(std::string_view text, char separator);

// str.splitlines(): line feed, carriage return, CR LF, vertical tab, form feed, the file, group
// and record separators, next line, and the Unicode line and paragraph separators end a line.
std::vector<std::string> splitlines(std::string_view text);

// The lines of a file read in universal-newline mode: CR, LF and CR LF end a line; the line
// ends are dropped.
std::vector<std::string> file_lines(std::string_view text);

// True when `text` is not empty and made of the ASCII digits 0 to 9 only.
bool digits_only(std::string_view text);

}  // namespace hx::pystr
