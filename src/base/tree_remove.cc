// Removing a directory tree through descriptors, without following links or leaving its mount.
#include "base/tree_remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/tree_walk.h"

namespace hx {
namespace {

class Remover {
 public:
  TreeRemoval result;

  void fail(const std::string& path, int number) {
    if (result.failures++ == 0) result.first_error = "[Errno " + std::to_string(number) + "] " +
                                                      std::strerror(number) + ": '" + path + "'";
  }

  // Empties the open directory `fd` (whose path is `path`), then closes it.
  void empty(int fd, const std::string& path, const TreePlace& root) {
    int error = 0;
    std::vector<std::string> names = tree_names(fd, error);
    if (error) fail(path, error);
    for (const auto& name : names) remove_entry(fd, name, path + "/" + name, root);
    close(fd);
  }

  void remove_entry(int dir_fd, const std::string& name, const std::string& path, const TreePlace& root) {
    TreePlace place;
    unsigned mode = 0;
    if (!tree_place_of(dir_fd, name.c_str(), place, mode)) {
      if (errno != ENOENT) fail(path, errno);
      return;
    }
    if (!S_ISDIR(mode)) {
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
  TreePlace root;
  unsigned mode = 0;
  if (!tree_place_of(fd, "", root, mode)) {
    remover.fail(path, errno);
    close(fd);
    return remover.result;
  }
  remover.empty(fd, path, root);
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) remover.fail(path, errno);
  return remover.result;
}

}  // namespace hx
