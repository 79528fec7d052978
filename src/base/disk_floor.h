// The free space that the import leaves on a file system it writes to (the disk floor), and the
// room above it.
#pragma once

#include <sys/statvfs.h>

#include <string>

namespace hx {

// HX_DISK_FLOOR: a whole number of bytes; otherwise 5% of the file system, at least 1 GiB.
unsigned long long disk_floor(const struct statvfs& fs);

// The free space of the file system that holds `path` (or, where `path` does not exist yet, its
// parent), its floor, and what lies between; false when neither can be read.
struct DiskRoom {
  unsigned long long free = 0;
  unsigned long long floor = 0;
  unsigned long long above_floor() const { return free > floor ? free - floor : 0; }
};
bool disk_room(const std::string& path, DiskRoom& room);

}  // namespace hx
