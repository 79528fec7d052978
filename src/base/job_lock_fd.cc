// The job's lock descriptor, checked against the job's directory before it is passed on.
#include "base/job_lock_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/paths.h"

namespace hx {
namespace {

// The job whose worker lock `fd` is open on, by the name the kernel keeps for the open file: a
// removed file's name ends in " (deleted)" and names no job.
std::optional<std::string> job_of(int fd) {
  char link[PATH_MAX];
  ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  if (size <= 0 || static_cast<size_t>(size) >= sizeof link) return std::nullopt;
  const std::string target(link, static_cast<size_t>(size));
  const std::string name = WORKER_LOCK;
  if (target.size() <= name.size() || target.compare(target.size() - name.size(), name.size(), name) != 0)
    return std::nullopt;
  const std::string dir = target.substr(0, target.size() - name.size());
  const std::string job = dir.substr(dir.rfind('/') + 1);
  if (job.empty() || job == "." || job == "..") return std::nullopt;
  return job;
}

}  // namespace

std::optional<int> job_lock_fd() {
  const char* value = ::getenv(kJobLockVariable);
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  long fd = std::strtol(value, &end, 10);
  if (*end || fd < 3 || fd > INT_MAX) return std::nullopt;
  struct stat held;
  if (::fstat(static_cast<int>(fd), &held) != 0 || !S_ISREG(held.st_mode)) return std::nullopt;
  std::optional<std::string> job = job_of(static_cast<int>(fd));
  if (!job) return std::nullopt;
  // The same file as the job store's: its directory may be reached through a link (a /www moved
  // to another disk), the lock file itself never is.
  struct stat named;
  const std::string path = JOBS + "/" + *job + WORKER_LOCK;
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return std::nullopt;
  return static_cast<int>(fd);
}

}  // namespace hx
