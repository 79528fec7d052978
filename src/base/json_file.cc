// Whole-file JSON writes and forgiving reads.
#include "base/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

namespace hx {

std::string dump_json(const json& value) {
  return value.dump(1, ' ', true, json::error_handler_t::replace);
}

void write_json_file(const std::string& path, const json& value, bool secret) {
  std::string text = dump_json(value);
  std::string temporary = path + ".tmp";
  // A leftover temporary file is replaced, never reused, so that the new file's mode is its own.
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) raise_errno(temporary);
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                secret ? 0600 : 0666);
  if (fd < 0) raise_errno(temporary);
  try {
    write_all(fd, text, temporary);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) raise_errno(temporary);
  if (rename(temporary.c_str(), path.c_str()) != 0) raise_errno(path);
}

bool nesting_within_limit(std::string_view text) {
  // One pass from bracket to quote: a string is crossed with memchr to its closing quote (one
  // after an even run of backslashes), since the long texts of a manifest (certificates) are
  // most of its bytes.
  int depth = 0;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    char c = *at++;
    if (c == '"') {
      for (;;) {
        const char* quote = static_cast<const char*>(memchr(at, '"', end - at));
        if (!quote) return true;
        const char* before = quote;
        while (before > at && before[-1] == '\\') --before;
        at = quote + 1;
        if ((quote - before) % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<json> parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<json> read_json_file(const std::string& path) {
  std::optional<std::string> text = read_file(path);
  if (!text || !valid_utf8(*text) || starts_with(*text, "\xEF\xBB\xBF")) return std::nullopt;
  return parse_json(*text);
}

}  // namespace hx
