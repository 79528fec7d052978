// Text helpers: decoding program output as Python does, line ends, trimming and splitting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx {

// Decodes bytes as UTF-8, one U+FFFD per maximal invalid subsequence (Python's errors="replace").
std::string decode_replace(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (what Python's strict decoder accepts).
bool valid_utf8(std::string_view bytes);

// CR LF and lone CR become LF, as Python's universal newlines read them.
std::string universal_newlines(std::string_view text);

// Splits after each "\n", keeping it; a last piece without "\n" is kept too.
std::vector<std::string> split_lines_keep_ends(std::string_view text);

// Python's str.split() without arguments: runs of ASCII white space separate words.
std::vector<std::string> split_words(std::string_view text);

// Python's str.strip() for ASCII white space.
std::string strip(std::string_view text);

std::string to_lower_ascii(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Standard base64 as Python's non-validating decoder reads it: characters outside the alphabet
// are skipped, a complete padding ends the data, and a missing padding is an error.
std::optional<std::string> decode_base64_lenient(std::string_view text);

}  // namespace hx
