// Lock files: opened only as regular files, and the exclusive lock on a file that several jobs
// change, held on a lock file beside it so that the file itself can be replaced whole while the
// lock is held.
#pragma once

#include <string>

namespace hx {

// Opens the lock file at `path` with `flags` (O_RDONLY, or O_RDWR with or without O_CREAT, which
// makes it owner-only), never through a link and without waiting: a FIFO would hold its opener
// until a writer came, and a device would do whatever its driver does. The descriptor, or -1
// with `why` set to the reason: the system's error text, or "not a regular file" (errno EINVAL)
// for anything else that stands there.
int open_lock_file(const std::string& path, int flags, std::string& why);

// The longest wait for a shared file's lock: 300 seconds, or the positive whole number of
// seconds in HX_LOCK_WAIT (the tests shorten it there).
double shared_lock_wait();

class FileLock {
 public:
  // Opens (creating it owner-only, never through a link) `path` + ".lock" and waits until this
  // process holds its exclusive lock. Raises OSError naming the lock file when it cannot open
  // or lock it, and Error naming `path` as busy when another process keeps the lock for longer
  // than shared_lock_wait().
  explicit FileLock(const std::string& path);
  // The lock ends with its descriptor, also when the process is killed.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace hx
