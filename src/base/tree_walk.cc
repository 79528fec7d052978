// Reading an entry's kind and place, and the one walk of untrusted trees.
#include "base/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

namespace {

// Directories kept open below the top; a limit of 1024 open files leaves room for the rest.
constexpr size_t kOpenLevels = 32;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the open directory `fd` but "." and "..", read through a copy of the descriptor;
// `error` is the errno when the listing failed or stopped early, else 0.
std::vector<TreeName> listing(int fd, int& error) {
  std::vector<TreeName> names;
  error = 0;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
  if (!dir) {
    error = errno;
    if (copy >= 0) close(copy);
    return names;
  }
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back({std::move(name), entry->d_type});
  }
  error = errno;
  closedir(dir);
  return names;
}

struct Level {
  std::string name;  // in the level above
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;
  std::vector<std::string> below;  // the sub-directories to enter
  size_t next = 0;
};

class Walk {
 public:
  Walk(TreeWalker& walker, const TreeWalkOptions& options) : walker_(walker), options_(options) {}
  ~Walk() {
    for (Level& level : levels_)
      if (level.fd >= 0) close(level.fd);
  }

  bool run(const std::string& top) {
    int fd = open(top.c_str(), kDirectoryFlags);
    if (fd < 0) return false;
    unsigned mode = 0;
    struct stat info;
    if (!tree_place_of(fd, "", root_, mode) || fstat(fd, &info) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    levels_.push_back({"", "", info.st_dev, info.st_ino, fd, {}, 0});
    visit(levels_.back());
    while (!levels_.empty()) {
      if (!reopen(levels_.size() - 1)) continue;
      Level& level = levels_.back();
      if (level.next == level.below.size()) {
        finish();
        continue;
      }
      std::string name = level.below[level.next++];
      std::string path = level.path.empty() ? name : level.path + "/" + name;
      descend(level.fd, name, path);
    }
    return true;
  }

 private:
  void visit(Level& level) {
    walker_.directory(level.fd, level.path);
    int error = 0;
    std::vector<TreeName> names = listing(level.fd, error);
    if (error) walker_.failed(level.path, error);
    level.below = walker_.entries(level.fd, level.path, names);
  }

  void descend(int parent, const std::string& name, const std::string& path) {
    TreePlace place;
    unsigned mode = 0;
    if (!tree_place_of(parent, name.c_str(), place, mode)) {
      if (errno != ENOENT) walker_.failed(path, errno);
      return;
    }
    if (!S_ISDIR(mode)) return;  // replaced since it was listed
    if (options_.same_file_system && !(place == root_)) return walker_.failed(path, EXDEV);
    int fd = openat(parent, name.c_str(), kDirectoryFlags);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
      int saved = errno;
      if (fd >= 0) close(fd);
      if (saved != ENOENT) walker_.failed(path, saved);
      return;
    }
    levels_.push_back({name, path, info.st_dev, info.st_ino, fd, {}, 0});
    // The level that leaves the window is closed; it is opened again on the way back up.
    if (levels_.size() > kOpenLevels + 1) {
      Level& closing = levels_[levels_.size() - kOpenLevels - 1];
      if (closing.fd >= 0) {
        close(closing.fd);
        closing.fd = -1;
      }
    }
    visit(levels_.back());
  }

  // The deepest level is done: closed, and its parent told.
  void finish() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    if (done.fd >= 0) close(done.fd);
    if (levels_.empty() || !reopen(levels_.size() - 1)) return;
    walker_.left(levels_.back().fd, done.name, done.path);
  }

  // Makes the level `index` open again, from the nearest open level above it, keeping at most
  // kOpenLevels open. A level that is gone or is another directory now ends the walk below its
  // parent: false, with the levels from there on dropped.
  bool reopen(size_t index) {
    if (levels_[index].fd >= 0) return true;
    size_t open_above = index;
    while (levels_[open_above].fd < 0) --open_above;  // the top always stays open
    for (size_t i = open_above + 1; i <= index; ++i) {
      Level& level = levels_[i];
      int fd = openat(levels_[i - 1].fd, level.name.c_str(), kDirectoryFlags);
      struct stat info;
      int error = 0;
      if (fd < 0 || fstat(fd, &info) != 0)
        error = errno;
      else if (info.st_dev != level.device || info.st_ino != level.inode)
        error = ESTALE;
      if (error) {
        if (fd >= 0) close(fd);
        walker_.failed(level.path, error);
        drop_from(i);
        return false;
      }
      level.fd = fd;
      if (i - 1 > 0 && i - 1 + kOpenLevels <= index) {
        close(levels_[i - 1].fd);
        levels_[i - 1].fd = -1;
      }
    }
    return true;
  }

  void drop_from(size_t index) {
    for (size_t i = index; i < levels_.size(); ++i)
      if (levels_[i].fd >= 0) close(levels_[i].fd);
    levels_.resize(index);
  }

  TreeWalker& walker_;
  TreeWalkOptions options_;
  TreePlace root_;
  std::vector<Level> levels_;
};

}  // namespace

bool walk_tree(const std::string& top, TreeWalker& walker, const TreeWalkOptions& options) {
  Walk walk(walker, options);
  return walk.run(top);
}

}  // namespace hx
