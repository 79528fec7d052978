// Exclusive locks beside shared files.
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"

namespace hx {

FileLock::FileLock(const std::string& path) {
  std::string lock = path + ".lock";
  fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd_ < 0) raise_errno(lock);
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int number = errno;
    close(fd_);
    errno = number;
    raise_errno(lock);
  }
}

FileLock::~FileLock() { close(fd_); }

}  // namespace hx
