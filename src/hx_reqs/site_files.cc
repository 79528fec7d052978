// The requirement-file readers: local files, and one marker-line answer per remote command.
#include "hx_reqs/site_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "base/shell_quote.h"
#include "base/text.h"

namespace hx::reqs {
namespace {

// The first MAX_READ bytes of `path` when it is a regular file. Opened without blocking and
// tested on the open descriptor, so that a FIFO swapped in after a test cannot hang the scan.
std::optional<std::string> read_head(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::optional<std::string> data = read_open_file(fd, MAX_READ);
  close(fd);
  return data;
}

std::string strip_trailing_slashes(const std::string& dir) {
  size_t end = dir.find_last_not_of('/');
  return end == std::string::npos ? "" : dir.substr(0, end + 1);
}

// Prints, when the path is a regular file on the source, the marker line and the file's head
// in base64 on one line. The marker goes through a fixed format so that the key and the
// directory come out literally.
std::string fragment(const std::string& key, const std::string& dir, const std::string& relative) {
  std::string path = shell_quote(strip_trailing_slashes(dir) + "/" + relative);
  std::string marker = shell_quote("@@" + key + "|" + dir + "|" + relative);
  return "test -f " + path + " && { printf '%s\\n' " + marker + "; head -c " + std::to_string(MAX_READ) + " " +
         path + " | base64 -w0; echo; }";
}

constexpr const char* kEnd = "; true";

// The fragments packed, in order, into as few commands as keep within MAX_COMMAND. Each command
// ends in "true" so that its exit status says nothing about the last test.
std::vector<std::string> reading_commands(const std::vector<SiteRoots>& roots) {
  std::vector<std::string> commands;
  std::string current;
  for (const auto& site : roots) {
    for (const auto& dir : site.dirs) {
      for (const auto& relative : requirement_files()) {
        std::string piece = fragment(site.key, dir, relative);
        if (!current.empty() && current.size() + 2 + piece.size() + strlen(kEnd) > MAX_COMMAND) {
          commands.push_back(current + kEnd);
          current.clear();
        }
        current += (current.empty() ? "" : "; ") + piece;
      }
    }
  }
  if (!current.empty()) commands.push_back(current + kEnd);
  return commands;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 as Python's non-validating decoder reads it: characters outside the alphabet
// are skipped, a complete padding ends the data, and a missing padding is an error.
std::optional<std::string> decode_base64(std::string_view line) {
  std::string data;
  for (char c : line)
    if (c == '=' || base64_value(c) >= 0) data += c;
  std::string out;
  unsigned bits = 0;
  int pending = 0;  // bits held
  int quad = 0;     // position within the current group of four
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '=') {
      // A pad before the third character of a group, or a lone pad after the third, is skipped.
      if (quad < 2 || (quad == 2 && (i + 1 >= data.size() || data[i + 1] != '='))) continue;
      pending = 0;
      quad = 0;
      break;
    }
    bits = (bits << 6) | base64_value(c);
    pending += 6;
    quad = (quad + 1) % 4;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>((bits >> pending) & 0xFF);
    }
  }
  if (pending != 0) return std::nullopt;
  return out;
}

// The output's lines, as Python's universal newlines split them; a final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string> output_lines(const std::string& output) {
  std::vector<std::string> lines;
  for (std::string line : split_lines_keep_ends(universal_newlines(output))) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

struct Pending {
  bool well_formed = false;
  std::string key;
  std::string dir;
  std::string relative;
};

// Files the texts of one command's output into `answer`: a marker line names the file whose
// base64 line follows; anything else is ignored.
void file_answer(const std::string& output, json& answer) {
  std::optional<Pending> pending;
  for (const auto& line : output_lines(output)) {
    if (starts_with(line, "@@")) {
      std::string body = line.substr(2);
      size_t first = body.find('|');
      size_t last = body.rfind('|');
      Pending entry;
      if (first != std::string::npos && last != first) {
        entry.well_formed = true;
        entry.key = body.substr(0, first);
        entry.dir = body.substr(first + 1, last - first - 1);
        entry.relative = body.substr(last + 1);
      }
      pending = entry;
      continue;
    }
    if (!pending || !pending->well_formed) continue;
    if (auto bytes = decode_base64(line))
      answer[pending->key][pending->dir][pending->relative] = decode_replace(*bytes);
    pending.reset();
  }
}

}  // namespace

const std::vector<std::string>& requirement_files() {
  static const std::vector<std::string> files = {"composer.json", "vendor/composer/platform_check.php", ".env",
                                                 "wp-content/object-cache.php", "wp-config.php"};
  return files;
}

json read_local(const std::string& root) {
  json texts = json::object();
  for (const auto& relative : requirement_files()) {
    std::string path = root.empty() ? relative : ends_with(root, "/") ? root + relative : root + "/" + relative;
    if (auto bytes = read_head(path)) texts[relative] = decode_replace(*bytes);
  }
  return texts;
}

json read_remote(RemoteShell& remote, const std::vector<SiteRoots>& roots) {
  json answer = json::object();
  for (const auto& command : reading_commands(roots)) file_answer(remote.run(command, 300).out, answer);
  return answer;
}

}  // namespace hx::reqs
