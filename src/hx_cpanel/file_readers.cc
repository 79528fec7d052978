// The readers of cPanel's KEY=value and YAML files.
#include "hx_cpanel/file_readers.h"

#include <sys/stat.h>

#include "base/error.h"
#include "base/files.h"
#include "base/python_text.h"
#include "base/text.h"
#include "hx_maildns/archive_paths.h"

namespace hx::cpanel {

// Splits each line at its first '=' only, so "A=b=c" stores key "A" with value "b=c"; a line "=x"
// stores an empty key.
json read_kv(const std::string& path) {
  json values = json::object();
  struct stat st;
  // stat follows links, so a link is judged by its target.
  if (stat(path.c_str(), &st) != 0) return values;  // a dangling link counts as nothing
  for (const std::string& line : pystr::file_lines(decode_replace(maildns::read_archive_file(path)))) {
    size_t equals = line.find('=');
    // A '#' line is skipped even when it holds '='.
    if (equals == std::string::npos || (!line.empty() && line[0] == '#')) continue;
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

YamlDocument yaml_document(const std::string& content, size_t max_flow_levels) {
  std::optional<YamlDocument> document = load_yaml(content, max_flow_levels);
  // Both a load that gave nothing and a false-like root end in a default-constructed YamlDocument.
  if (!document || !document->root().truth()) return YamlDocument();
  return *document;
}

YamlDocument read_yaml(const std::string& path) {
  try {
    return yaml_document(maildns::read_archive_file(path));
  } catch (const OSError&) {
    return YamlDocument();
  }
}

}  // namespace hx::cpanel
