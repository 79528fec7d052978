// JSON files of a job: written whole through a ".tmp" file, read with a fallback.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace hx {

using json = nlohmann::ordered_json;

// The deepest nesting of records and lists that JSON text or a Python value may have. The code
// that walks values (conversion, text forms, writing) recurses once per level, and outside data
// nested a hundred thousand levels deep would overflow its stack; no record of ours comes near.
constexpr int kMaxNesting = 1000;

// Whether the records and lists of JSON text nest no deeper than kMaxNesting. It looks only at
// brackets outside strings, so it is exact for JSON and says nothing about other text.
bool nesting_within_limit(std::string_view text);

// JSON text as a value, or nothing when it is not JSON or nests deeper than kMaxNesting.
std::optional<json> parse_json(std::string_view text);

// The text of json.dumps(value, indent=1): one blank per level, ASCII only, no final line break.
std::string dump_json(const json& value);

// Writes `value` to path + ".tmp" and renames it over `path`. A secret file is owner-only (0600)
// from its first byte; any other gets the default mode of a new file.
void write_json_file(const std::string& path, const json& value, bool secret = false);

// The value stored at `path`, or nothing when the file is missing, unreadable, not UTF-8, not JSON
// or nested too deeply.
std::optional<json> read_json_file(const std::string& path);

}  // namespace hx
