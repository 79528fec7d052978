// The requirement-file readers: local files, and one marker-line answer per remote command.
#include "hx_reqs/site_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/shell_quote.h"
#include "base/text.h"

namespace hx::reqs {
namespace {

// The location of `path` with every link followed; nothing when part of it is missing (a link
// that leads nowhere names no file to read).
std::optional<std::string> resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string result = real;
  free(real);
  return result;
}

bool inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// The first MAX_READ bytes of `path`, a file of the site at `resolved_root`. The site's tree comes
// from a source: a link may name any file of this server, and opening a device node already
// reaches its driver. So the file is read only where it resolves inside the site, and there by
// the regular-file reader, which tests the entry before it opens it and the descriptor after.
std::optional<std::string> read_head(const std::string& path, const std::string& resolved_root, const Warn& warn) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::optional<std::string> location = resolved(path);
  if (!location) return std::nullopt;
  if (!inside(*location, resolved_root)) {
    if (warn) warn(path + ": a link that leads out of the site, skipped");
    return std::nullopt;
  }
  try {
    return read_regular_head(*location, path, MAX_READ);
  } catch (const SkippedFile& skipped) {
    if (warn && !S_ISDIR(st.st_mode)) warn(path + ": " + skipped.what() + ", skipped");
  } catch (const OSError&) {
  }
  return std::nullopt;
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
    if (auto bytes = decode_base64_lenient(line))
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

json read_local(const std::string& root, const Warn& warn) {
  json texts = json::object();
  std::optional<std::string> resolved_root = resolved(root.empty() ? "." : root);
  if (!resolved_root) return texts;
  for (const auto& relative : requirement_files()) {
    std::string path = root.empty() ? relative : ends_with(root, "/") ? root + relative : root + "/" + relative;
    if (auto bytes = read_head(path, *resolved_root, warn)) texts[relative] = decode_replace(*bytes);
  }
  return texts;
}

json read_remote(RemoteShell& remote, const std::vector<SiteRoots>& roots) {
  json answer = json::object();
  for (const auto& command : reading_commands(roots)) file_answer(remote.run(command, 300).out, answer);
  return answer;
}

}  // namespace hx::reqs
