// The import start mark: a file with the start time, made with O_EXCL.
#include "hx_api/import_start.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/error.h"
#include "base/files.h"

namespace hx::api {

namespace {

std::string mark_path(const std::string& dir) { return dir + "/import.starting"; }

double now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

std::optional<double> marked_at(const std::string& dir) {
  std::optional<std::string> text = read_file(mark_path(dir));
  if (!text) return std::nullopt;
  char* end = nullptr;
  double at = std::strtod(text->c_str(), &end);
  if (end == text->c_str()) return 0;
  return at;
}

// The status's last write, in whole seconds; a worker's first write is at or after the mark's
// second.
double status_updated(const json& status) {
  auto updated = status.find("updated");
  if (updated == status.end() || !updated->is_number()) return -1;
  return updated->get<double>();
}

}  // namespace

bool import_starting(const std::string& dir, const json& status) {
  std::optional<double> at = marked_at(dir);
  if (!at) return false;
  if (now() - *at >= IMPORT_START_SECONDS) return false;
  return status_updated(status) < std::floor(*at);
}

bool mark_import_start(const std::string& dir, const json& status) {
  const std::string path = mark_path(dir);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[64];
      int size = std::snprintf(text, sizeof text, "%.6f", now());
      try {
        write_all(fd, std::string_view(text, size), path);
      } catch (...) {
        close(fd);
        throw;
      }
      close(fd);
      return true;
    }
    if (errno != EEXIST) raise_errno(path);
    if (import_starting(dir, status)) return false;
    unlink(path.c_str());
  }
  return false;
}

void unmark_import_start(const std::string& dir) { unlink(mark_path(dir).c_str()); }

}  // namespace hx::api
