// JSON files of a job: written whole through a ".tmp" file, read with a fallback.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace hx {

using json = nlohmann::ordered_json;

// The text of json.dumps(value, indent=1): one blank per level, ASCII only, no final line break.
std::string dump_json(const json& value);

// Writes `value` to path + ".tmp" and renames it over `path`. A secret file is owner-only (0600)
// from its first byte; any other gets the default mode of a new file.
void write_json_file(const std::string& path, const json& value, bool secret = false);

// The value stored at `path`, or nothing when the file is missing, unreadable, not UTF-8 or not JSON.
std::optional<json> read_json_file(const std::string& path);

}  // namespace hx
