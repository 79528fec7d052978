// Removing a directory tree through descriptors, without following links or leaving its mount.
#include "base/tree_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace hx {
namespace {

// Where an entry lives: its device and, where the kernel reports it, its mount, so that a bind
// mount of the same file system counts as another mount too.
struct Place {
  dev_t device = 0;
  unsigned long long mount = 0;
  bool has_mount = false;
  bool operator==(const Place& other) const {
    return device == other.device && (!has_mount || !other.has_mount || mount == other.mount);
  }
};

bool place_of(int dir_fd, const char* name, Place& place, bool& is_dir) {
  struct statx info;
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] ? 0 : AT_EMPTY_PATH);
  if (statx(dir_fd, name, flags, STATX_TYPE | STATX_MNT_ID, &info) != 0) return false;
  place.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  place.has_mount = (info.stx_mask & STATX_MNT_ID) != 0;
  place.mount = place.has_mount ? info.stx_mnt_id : 0;
  is_dir = S_ISDIR(info.stx_mode);
  return true;
}

class Remover {
 public:
  TreeRemoval result;

  void fail(const std::string& path, int number) {
    if (result.failures++ == 0) result.first_error = "[Errno " + std::to_string(number) + "] " +
                                                      std::strerror(number) + ": '" + path + "'";
  }

  // Empties the open directory `fd` (whose path is `path`), then closes it.
  void empty(int fd, const std::string& path, const Place& root) {
    DIR* listing = fdopendir(fd);
    if (!listing) {
      fail(path, errno);
      close(fd);
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (errno) fail(path, errno);
    int dir_fd = dirfd(listing);
    for (const auto& name : names) remove_entry(dir_fd, name, path + "/" + name, root);
    closedir(listing);
  }

  void remove_entry(int dir_fd, const std::string& name, const std::string& path, const Place& root) {
    Place place;
    bool is_dir = false;
    if (!place_of(dir_fd, name.c_str(), place, is_dir)) {
      if (errno != ENOENT) fail(path, errno);
      return;
    }
    if (!is_dir) {
      if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) fail(path, errno);
      return;
    }
    if (!(place == root)) {
      // Another file system mounted here: neither entered nor removed.
      fail(path, EXDEV);
      return;
    }
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) fail(path, errno);
      return;
    }
    empty(fd, path, root);
    if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(path, errno);
  }
};

}  // namespace

TreeRemoval remove_tree(const std::string& path) {
  Remover remover;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) remover.fail(path, errno);
    return remover.result;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) remover.fail(path, errno);
    return remover.result;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    remover.fail(path, errno);
    return remover.result;
  }
  Place root;
  bool is_dir = true;
  if (!place_of(fd, "", root, is_dir)) {
    remover.fail(path, errno);
    close(fd);
    return remover.result;
  }
  remover.empty(fd, path, root);
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) remover.fail(path, errno);
  return remover.result;
}

}  // namespace hx
