// The readers of cPanel's KEY=value and YAML files.
#include "hx_cpanel/file_readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/files.h"
#include "base/python_text.h"
#include "base/text.h"

namespace hx::cpanel {

json read_kv(const std::string& path) {
  json values = json::object();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return values;  // a dangling link counts as nothing
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_errno(path);
  std::optional<std::string> content = read_open_file(fd);
  int saved = errno;
  close(fd);
  if (!content) {
    errno = saved;
    raise_errno(path);
  }
  for (const std::string& line : pystr::file_lines(decode_replace(*content))) {
    size_t equals = line.find('=');
    if (equals == std::string::npos || (!line.empty() && line[0] == '#')) continue;
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

YamlValue read_yaml(const std::string& path) {
  std::optional<std::string> content = read_file(path);
  if (!content) return YamlValue::mapping();
  std::optional<YamlValue> document = load_yaml(*content);
  if (!document || !document->truth()) return YamlValue::mapping();
  return *document;
}

}  // namespace hx::cpanel
