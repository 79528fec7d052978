// The two readers of cPanel's own configuration files: KEY=value files and YAML files.
#pragma once

#include <string>

#include "base/json_file.h"
#include "hx_cpanel/yaml_loader.h"

namespace hx::cpanel {

// The KEY=value lines of `path` as a mapping, in file order (a repeated key keeps its first
// place and its last value). Nothing at `path` gives an empty mapping; something that cannot be
// read as a file raises OSError, and SkippedFile for anything but a regular file or one beyond
// the read limit.
json read_kv(const std::string& path);

// The document of the YAML file at `path`, or an empty mapping when it is false-like or cannot
// be read or loaded in any way (anything but a regular file within the read limit included).
YamlDocument read_yaml(const std::string& path);

// The document of the YAML text `content`, or an empty mapping when it is false-like or cannot
// be loaded; YamlTooDeep past `max_flow_levels` (load_yaml).
YamlDocument yaml_document(const std::string& content, size_t max_flow_levels = 0);

}  // namespace hx::cpanel
