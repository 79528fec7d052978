// An exclusive lock on a file that several jobs change: held on a lock file beside it, so that
// the file itself can be replaced whole while the lock is held.
#pragma once

#include <string>

namespace hx {

class FileLock {
 public:
  // Opens (creating it owner-only, never through a link) `path` + ".lock" and waits until this
  // process holds its exclusive lock. Raises OSError naming the lock file when it cannot.
  explicit FileLock(const std::string& path);
  // The lock ends with its descriptor, also when the process is killed.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace hx
