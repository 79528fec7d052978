// Lock files, and exclusive locks beside shared files.
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/python_int.h"

namespace hx {

int open_lock_file(const std::string& path, int flags, std::string& why) {
  // O_NONBLOCK keeps a FIFO from holding the open, and O_NOFOLLOW makes a final link fail. The
  // 0600 mode applies only when O_CREAT creates the file.
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st;
  // Holds fstat's errno, or 0 for a regular file, or EINVAL for anything else.
  int number = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (number == 0) return fd;
  why = number == EINVAL ? "not a regular file" : std::strerror(number);
  close(fd);
  // Restored after close, which may change errno, so that a caller can raise with it.
  errno = number;
  return -1;
}

double shared_lock_wait() {
  constexpr double kDefault = 300;
  const char* value = std::getenv("HX_LOCK_WAIT");
  if (!value || !*value) return kDefault;
  std::optional<int64_t> seconds = pystr::read_int_in_range(value);
  // An unreadable value, zero, a negative number or anything above 86400 falls back to 300.
  return seconds && *seconds > 0 && *seconds <= 86400 ? static_cast<double>(*seconds) : kDefault;
}

FileLock::FileLock(const std::string& path) {
  const std::string lock = path + ".lock";
  std::string why;
  fd_ = open_lock_file(lock, O_RDWR | O_CREAT, why);
  if (fd_ < 0) throw OSError(errno, why, lock);
  const double limit = shared_lock_wait();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  // The code polls without blocking every 50 ms until the deadline rather than blocking in flock,
  // so the wait stays bounded. EINTR retries at once.
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int number = errno;
    if (number == EINTR) continue;
    if (number == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // The descriptor is closed here because a throwing constructor never runs the destructor.
    close(fd_);
    if (number != EWOULDBLOCK) {
      errno = number;
      raise_errno(lock);
    }
    std::ostringstream seconds;
    // The stream prints 300 as "300", where std::to_string would give "300.000000".
    seconds << limit;
    throw Error(path + " is busy: another process held its lock " + lock + " through the whole wait of " +
                seconds.str() + " s, so it was not changed");
  }
}

FileLock::~FileLock() { close(fd_); }

}  // namespace hx
