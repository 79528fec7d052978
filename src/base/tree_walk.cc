// Reading an entry's kind and place and a directory's names, for the walks of untrusted trees.
#include "base/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace hx {

bool tree_place_of(int dir_fd, const char* name, TreePlace& place, unsigned& mode) {
  struct statx info;
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] ? 0 : AT_EMPTY_PATH);
  if (statx(dir_fd, name, flags, STATX_TYPE | STATX_MODE | STATX_MNT_ID, &info) != 0) return false;
  place.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  place.has_mount = (info.stx_mask & STATX_MNT_ID) != 0;
  place.mount = place.has_mount ? info.stx_mnt_id : 0;
  mode = info.stx_mode;
  return true;
}

std::vector<std::string> tree_names(int fd, int& error) {
  std::vector<std::string> names;
  error = 0;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy < 0 ? nullptr : fdopendir(copy);
  if (!listing) {
    error = errno;
    if (copy >= 0) close(copy);
    return names;
  }
  errno = 0;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  error = errno;
  closedir(listing);
  return names;
}

}  // namespace hx
