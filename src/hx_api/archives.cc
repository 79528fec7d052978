// Listing the importable archives and aaPanel's installed stack.
#include "hx_api/archives.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "hx_common/paths.h"
#include "hx_reqs/server_check.h"

namespace hx::api {

namespace {

struct Place {
  std::string dir;
  std::string suffix;
};

// The places searched, in order: the upload directory takes both suffixes, the others only
// ".tar.gz" (and, below, only names that look like cPanel backups).
std::vector<Place> places() {
  return {{common::UPLOADS, ".tar.gz"}, {common::UPLOADS, ".tgz"}, {"/www/backup", ".tar.gz"},
          {"/root", ".tar.gz"}};
}

// The entries of `dir` that the shell pattern "*" + suffix matches: the suffix with its case,
// no hidden names; an unreadable or missing directory matches nothing.
std::vector<std::string> matching(const Place& place) {
  std::vector<std::string> paths;
  std::vector<std::string> names;
  try {
    names = list_dir(place.dir);
  } catch (const std::exception&) {
    return paths;
  }
  for (const auto& name : names)
    if (name[0] != '.' && ends_with(name, place.suffix)) paths.push_back(place.dir + "/" + name);
  return paths;
}

bool kept(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  return path.find("cpmove") != std::string::npos || base.find("backup-") != std::string::npos ||
         starts_with(path, common::UPLOADS);
}

// The offered paths, each with the size of the regular file it names.
std::vector<std::pair<std::string, long long>> offered() {
  std::vector<std::pair<std::string, long long>> found;
  for (const auto& place : places())
    for (const auto& path : matching(place)) {
      if (!kept(path)) continue;
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      found.emplace_back(path, static_cast<long long>(st.st_size));
    }
  return found;
}

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

double size_mb(long long bytes) {
  // printf rounds the exact binary value, ties to even, which is what round(x, 1) does.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return std::strtod(text, nullptr);
}

json offered_archives() {
  json files = json::array();
  for (const auto& [path, bytes] : offered()) files.push_back({{"path", path}, {"size_mb", size_mb(bytes)}});
  return files;
}

bool offered_archive(const std::string& path) {
  std::optional<std::string> wanted = resolved(path);
  if (!wanted) return false;
  for (const auto& [candidate, bytes] : offered())
    if (resolved(candidate) == wanted) return true;
  return false;
}

json local_stack() {
  // The versions that aaPanel lists, and that the import and the job poll choose from: a folder
  // without its bin/php (one left behind by an uninstall) is no installed PHP.
  json php = json::array();
  for (const auto& code : reqs::installed_php()) php.push_back(code);
  // A dangling link counts as absent, as os.path.exists has it.
  auto present = [](const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
  };
  return {{"nginx", present("/www/server/nginx/sbin/nginx")},
          {"apache", present("/www/server/apache/bin/httpd")},
          {"mysql", present("/www/server/mysql/bin/mysql")},
          {"ftp", present("/www/server/pure-ftpd/bin/pure-pw")},
          {"php", php}};
}

}  // namespace hx::api
