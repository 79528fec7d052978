// Removing a directory tree through descriptors, without following links or leaving its mount.
#include "base/tree_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/tree_walk.h"

namespace hx {
namespace {

class Remover : public TreeWalker {
 public:
  explicit Remover(const std::string& top) : top_(top) {}

  TreeRemoval result;

  void fail(const std::string& path, int number) {
    if (result.failures++ == 0) result.first_error = "[Errno " + std::to_string(number) + "] " +
                                                      std::strerror(number) + ": '" + path + "'";
  }

  // Another file system mounted below is neither entered nor removed.
  void failed(const std::string& path, int error) override { fail(shown(path), error); }

  std::vector<std::string> entries(int fd, const std::string& path, const std::vector<TreeName>& names) override {
    std::vector<std::string> below;
    for (const TreeName& entry : names) {
      if (entry.type == DT_DIR) {
        below.push_back(entry.name);
        continue;
      }
      if (unlinkat(fd, entry.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR || errno == EPERM) {
        // A file system that does not say the type: unlink refuses a directory.
        struct stat info;
        if (fstatat(fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
          below.push_back(entry.name);
          continue;
        }
      }
      fail(shown(path.empty() ? entry.name : path + "/" + entry.name), errno);
    }
    return below;
  }

  void left(int parent_fd, const std::string& name, const std::string& path) override {
    if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(shown(path), errno);
  }

 private:
  std::string shown(const std::string& path) const { return top_ + "/" + path; }
  std::string top_;
};

}  // namespace

TreeRemoval remove_tree(const std::string& path) {
  Remover remover(path);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) remover.fail(path, errno);
    return remover.result;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) remover.fail(path, errno);
    return remover.result;
  }
  // What a walk with a depth limit refused to enter must still go, and a level costs the walk
  // the same however deep it lies.
  TreeWalkOptions options;
  options.max_depth = SIZE_MAX;
  if (!walk_tree(path, remover, options)) {
    remover.fail(path, errno);
    return remover.result;
  }
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) remover.fail(path, errno);
  return remover.result;
}

}  // namespace hx
