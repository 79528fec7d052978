// The disk floor of a file system, and the room above it.
#include "base/disk_floor.h"

#include <algorithm>
#include <cstdlib>

namespace hx {

unsigned long long disk_floor(const struct statvfs& fs) {
  constexpr unsigned long long kGiB = 1ULL << 30;
  const char* value = std::getenv("HX_DISK_FLOOR");
  // The variable counts only when it is all digits and at most 19 of them, which always fits in an
  // unsigned long long. Anything else uses the computed floor.
  if (value && *value && std::string(value).find_first_not_of("0123456789") == std::string::npos &&
      std::string(value).size() <= 19)
    return std::strtoull(value, nullptr, 10);
  unsigned long long size = static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize;
  // For example, 100 GiB gives 5 GiB, while 10 GiB gives 500 MiB and is raised to 1 GiB.
  return std::max(size / 20, kGiB);
}

bool disk_room(const std::string& path, DiskRoom& room) {
  std::string at = path;
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  struct statvfs fs;
  if (::statvfs(at.c_str(), &fs) != 0) {
    size_t slash = at.rfind('/');
    if (slash == std::string::npos) return false;
    at = slash == 0 ? "/" : at.substr(0, slash);
    if (::statvfs(at.c_str(), &fs) != 0) return false;
  }
  // f_bavail counts the blocks open to unprivileged users, not all free blocks.
  room.free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  room.floor = disk_floor(fs);
  return true;
}

}  // namespace hx
