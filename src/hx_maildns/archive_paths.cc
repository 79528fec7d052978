// Paths below an unpacked archive.
#include "hx_maildns/archive_paths.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/files.h"

namespace hx::maildns {
namespace {

// Avoids a doubled slash when the base is "/", so "/" and "etc" give "/etc".
std::string join_path(const std::string& base, const std::string& name) {
  return base.back() == '/' ? base + name : base + "/" + name;
}

// The parent of an absolute path; "/" is its own parent.
std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Gives nullopt for anything that is not a link or cannot be read. The buffer starts at st_size+1,
// or PATH_MAX when the size is reported as 0. A result that fills the buffer may be cut short, so
// the buffer doubles and the read is retried.
std::optional<std::string> read_link(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(n);
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Resolves `rest` on top of the resolved absolute `path`, the way os.path.realpath walks a path:
// ".." steps back lexically over what is already resolved, a link is replaced by its resolved
// target, and a loop of links leaves the remainder as written. False after a loop.
bool join_real(std::string& path, std::string rest, std::map<std::string, std::optional<std::string>>& seen) {
  // A link target that is absolute restarts from "/".
  if (!rest.empty() && rest[0] == '/') path = "/";
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      path = parent_of(path);
      continue;
    }
    std::string candidate = join_path(path, name);
    std::optional<std::string> target = read_link(candidate);
    if (!target) {
      path = candidate;
      continue;
    }
    if (auto known = seen.find(candidate); known != seen.end()) {
      if (known->second) {
        path = *known->second;
        continue;
      }
      path = rest.empty() ? candidate : join_path(candidate, rest);
      return false;
    }
    seen[candidate] = std::nullopt;
    if (!join_real(path, *target, seen)) {
      if (!rest.empty()) path = join_path(path, rest);
      return false;
    }
    // The finished resolution is cached, so later uses of the same link skip the work.
    seen[candidate] = path;
  }
  return true;
}

}  // namespace

// Relative paths start from the working directory, or from "/" if `getcwd` fails. A loop is not
// reported: the result then holds the unresolved rest.
std::string resolve_path(const std::string& path) {
  std::string result = "/";
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) result = cwd;
  }
  std::map<std::string, std::optional<std::string>> seen;
  join_real(result, path, seen);
  return result;
}

bool resolves_inside(const std::string& path, const std::string& resolved_root) {
  std::string resolved = resolve_path(path);
  // Requiring a "/" after the root keeps "/srv/ab" from counting as inside "/srv/a".
  if (resolved_root == "/") return true;
  return resolved == resolved_root ||
         (resolved.size() > resolved_root.size() && resolved.compare(0, resolved_root.size(), resolved_root) == 0 &&
          resolved[resolved_root.size()] == '/');
}

std::vector<std::string> wildcard_children(const std::string& dir,
                                           const std::function<bool(const std::string&)>& accept,
                                           bool directories_only) {
  std::vector<std::string> paths;
  DIR* listing = opendir(dir.c_str());
  if (!listing) return paths;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    // Names starting with "." are skipped before `accept` sees them, and `path_is_dir` follows
    // links.
    if (name.empty() || name[0] == '.' || !accept(name)) continue;
    std::string path = dir + "/" + name;
    if (directories_only && !path_is_dir(path)) continue;
    paths.push_back(path);
  }
  closedir(listing);
  return paths;
}

// A name holding a NUL cannot reach the file system; it names nothing.
bool path_exists_no_follow(const std::string& path) {
  // Rejected before `lstat`, which would cut the name at the NUL.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool path_is_dir(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string read_archive_file(const std::string& path, size_t limit) {
  // Passes the resolved location to open, together with the path as given.
  return read_regular_file(resolve_path(path), path, limit);
}

}  // namespace hx::maildns
