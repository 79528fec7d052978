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

namespace {

// tree_place_of with the entry's inode too, in the same one call.
bool place_and_inode(int dir_fd, const char* name, TreePlace& place, unsigned& mode, ino_t& inode) {
  struct statx info;
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] ? 0 : AT_EMPTY_PATH);
  if (statx(dir_fd, name, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &info) != 0) return false;
  place.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  place.has_mount = (info.stx_mask & STATX_MNT_ID) != 0;
  place.mount = place.has_mount ? info.stx_mnt_id : 0;
  mode = info.stx_mode;
  inode = info.stx_ino;
  return true;
}

}  // namespace

bool tree_place_of(int dir_fd, const char* name, TreePlace& place, unsigned& mode) {
  ino_t inode = 0;
  return place_and_inode(dir_fd, name, place, mode, inode);
}

namespace {

// Directories kept open below the top; a limit of 1024 open files leaves room for the rest.
constexpr size_t kOpenLevels = 32;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the directory `fd`, just opened, but "." and "..", read from the descriptor
// itself (fdopendir would cost a copy of it and three more calls per directory); `error` is the
// errno when the listing failed or stopped early, else 0.
std::vector<TreeName> listing(int fd, std::vector<char>& buffer, int& error) {
  std::vector<TreeName> names;
  error = 0;
  for (;;) {
    ssize_t n = getdents64(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return names;
    }
    if (n == 0) return names;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      if (entry->d_ino == 0) continue;  // a removed entry, which readdir passes over too
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      names.push_back({name, entry->d_type});
    }
  }
}

struct Level {
  size_t name_start = 0;  // where its name begins in the path buffer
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
    ino_t inode = 0;
    if (!place_and_inode(fd, "", root_, mode, inode)) {
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    levels_.push_back({0, root_.device, inode, fd, {}, 0});
    visit(levels_.back());
    while (!levels_.empty()) {
      Level& level = levels_.back();  // the deepest level is always open
      if (level.next == level.below.size()) {
        finish();
        continue;
      }
      std::string name = std::move(level.below[level.next++]);
      descend(level.fd, name);
    }
    return true;
  }

 private:
  void visit(Level& level) {
    walker_.directory(level.fd, path_);
    int error = 0;
    std::vector<TreeName> names = listing(level.fd, listing_buffer_, error);
    if (error) walker_.failed(path_, error);
    level.below = walker_.entries(level.fd, path_, names);
  }

  void descend(int parent, const std::string& name) {
    size_t parent_length = path_.size();
    if (!path_.empty()) path_ += '/';
    size_t name_start = path_.size();
    path_ += name;
    TreePlace place;
    unsigned mode = 0;
    ino_t inode = 0;
    int fd = -1;
    // One stat per directory: the one made before it is opened, whose identity the level keeps
    // (a directory swapped for another in between is not its parent's child when it is opened
    // again as "..", and the walk stops there).
    if (!place_and_inode(parent, name.c_str(), place, mode, inode)) {
      if (errno != ENOENT) walker_.failed(path_, errno);
    } else if (!S_ISDIR(mode)) {
      // replaced since it was listed
    } else if (options_.same_file_system && !(place == root_)) {
      walker_.failed(path_, EXDEV);
    } else if (levels_.size() > options_.max_depth) {
      walker_.too_deep(path_);
    } else if ((fd = openat(parent, name.c_str(), kDirectoryFlags)) < 0) {
      if (errno != ENOENT) walker_.failed(path_, errno);
    } else {
      levels_.push_back({name_start, place.device, inode, fd, {}, 0});
      // The level that leaves the window is closed; it is opened again on the way back up.
      if (levels_.size() > kOpenLevels + 1) {
        Level& closing = levels_[levels_.size() - kOpenLevels - 1];
        if (closing.fd >= 0) {
          close(closing.fd);
          closing.fd = -1;
        }
      }
      visit(levels_.back());
      return;
    }
    path_.resize(parent_length);
  }

  // The deepest level is done: closed, and its parent, opened again if it was closed, told.
  void finish() {
    Level& done = levels_.back();
    if (levels_.size() == 1) {
      close(done.fd);
      levels_.clear();
      return;
    }
    Level& parent = levels_[levels_.size() - 2];
    size_t parent_length = done.name_start == 0 ? 0 : done.name_start - 1;
    if (parent.fd < 0 && !reopen_parent(done, parent, parent_length)) return;
    std::string name = path_.substr(done.name_start);
    close(done.fd);
    levels_.pop_back();
    walker_.left(levels_.back().fd, name, path_);
    path_.resize(parent_length);
  }

  // Opens the closed `parent` of the open `child` as the child's "..", which must be the very
  // directory it was. Otherwise the tree changed under the walk: what lies between the top and
  // the child is given up as failed, and the walk goes on at the top, the one level still open.
  bool reopen_parent(const Level& child, Level& parent, size_t parent_length) {
    int fd = openat(child.fd, "..", kDirectoryFlags);
    struct stat info;
    int error = 0;
    if (fd < 0 || fstat(fd, &info) != 0)
      error = errno;
    else if (info.st_dev != parent.device || info.st_ino != parent.inode)
      error = ESTALE;
    if (!error) {
      parent.fd = fd;
      return true;
    }
    if (fd >= 0) close(fd);
    path_.resize(parent_length);
    walker_.failed(path_, error);
    for (size_t i = 1; i < levels_.size(); ++i)
      if (levels_[i].fd >= 0) close(levels_[i].fd);
    levels_.resize(1);
    path_.clear();
    return false;
  }

  TreeWalker& walker_;
  TreeWalkOptions options_;
  TreePlace root_;
  std::vector<Level> levels_;
  std::string path_;  // of the deepest level, shared by all of them
  std::vector<char> listing_buffer_ = std::vector<char>(1 << 15);
};

}  // namespace

bool walk_tree(const std::string& top, TreeWalker& walker, const TreeWalkOptions& options) {
  Walk walk(walker, options);
  return walk.run(top);
}

}  // namespace hx
