// The readers of cPanel's KEY=value and YAML files.
#include "hx_cpanel/file_readers.h"

#include <sys/stat.h>

#include "base/error.h"
#include "base/files.h"
#include "base/python_text.h"
#include "base/text.h"

namespace hx::cpanel {

json read_kv(const std::string& path) {
  json values = json::object();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return values;  // a dangling link counts as nothing
  for (const std::string& line : pystr::file_lines(decode_replace(read_file_or_raise(path)))) {
    size_t equals = line.find('=');
    if (equals == std::string::npos || (!line.empty() && line[0] == '#')) continue;
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

YamlDocument read_yaml(const std::string& path) {
  std::optional<std::string> content = read_file(path);
  if (!content) return YamlDocument();
  std::optional<YamlDocument> document = load_yaml(*content);
  if (!document || !document->root().truth()) return YamlDocument();
  return *document;
}

}  // namespace hx::cpanel
