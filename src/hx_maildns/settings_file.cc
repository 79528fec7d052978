// BillionMail's settings file. Only KEY=VALUE is understood: no export prefix, escapes, inline
// comments, expansion or continuation lines; quotes around a value are dropped.
#include "hx_maildns/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/python_text.h"
#include "base/text.h"

namespace hx::maildns {
namespace {

// The bytes of the file up to the first read error; nothing when it cannot be opened.
std::string readable_prefix(const std::string& path, bool& complete) {
  complete = false;
  std::string data;
  if (path.find('\0') != std::string::npos) return data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    data.append(buffer, n);
  }
  close(fd);
  return data;
}

}  // namespace

json read_settings(const std::string& path) {
  json settings = json::object();
  bool complete = false;
  std::string data = readable_prefix(path, complete);
  // After a read error only whole lines count: the last one may have been cut.
  if (!complete) data.erase(data.find_last_of("\r\n") == std::string::npos ? 0 : data.find_last_of("\r\n") + 1);
  for (const std::string& line : pystr::file_lines(decode_replace(data))) {
    if (line.find('=') == std::string::npos) continue;
    if (starts_with(pystr::strip(line), "#")) continue;
    size_t equals = line.find('=');
    std::string key = pystr::strip(line.substr(0, equals));
    std::string value = pystr::strip(line.substr(equals + 1));
    value = pystr::strip_chars(pystr::strip_chars(value, "\""), "'");
    settings[key] = value;
  }
  return settings;
}

}  // namespace hx::maildns
