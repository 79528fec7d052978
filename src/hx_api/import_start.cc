// The worker start mark: a small JSON file with the start time, the action and the status then,
// made with O_EXCL.
#include "hx_api/import_start.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/files.h"

namespace hx::api {

namespace {

std::string mark_path(const std::string& dir) { return dir + "/worker.starting"; }

double now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

}  // namespace

std::optional<std::string> worker_starting(const std::string& dir, const json& status) {
  // A mark that cannot be read (being written, or damaged) is no start in progress.
  std::optional<json> mark = read_json_file(mark_path(dir));
  if (!mark || !mark->is_object() || !(*mark)["at"].is_number()) return std::nullopt;
  if (now() - (*mark)["at"].get<double>() >= IMPORT_START_SECONDS) return std::nullopt;
  if ((*mark)["status"] != status) return std::nullopt;
  const json& action = (*mark)["action"];
  return action.is_string() ? action.get<std::string>() : std::string("import");
}

bool mark_worker_start(const std::string& dir, const json& status, const std::string& action) {
  const std::string path = mark_path(dir);
  const std::string text = dump_json(json{{"at", now()}, {"action", action}, {"status", status}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      try {
        write_all(fd, text, path);
      } catch (...) {
        close(fd);
        unlink(path.c_str());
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
