// Removing special files and set-id bits from a tree through descriptors, in one walk.
#include "base/tree_clean.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/tree_walk.h"

namespace hx {
namespace {

constexpr unsigned kSetId = S_ISUID | S_ISGID;

class Cleaner {
 public:
  TreeCleaning result;
  TreePlace root;

  void fail(const std::string& path, int number) {
    if (result.failures++ == 0) result.first_error = "[Errno " + std::to_string(number) + "] " +
                                                      std::strerror(number) + ": '" + path + "'";
  }

  // The set-id bits of the open `fd`, cleared after checking that it is still what was seen.
  void clear_set_id(int fd, const std::string& path) {
    struct stat info;
    if (fstat(fd, &info) != 0) return fail(path, errno);
    if (!(info.st_mode & kSetId)) return;
    if (fchmod(fd, info.st_mode & 07777 & ~kSetId) != 0) return fail(path, errno);
    ++result.set_id_cleared;
  }

  // Cleans the open directory `fd`, whose path below the top is `path` ("" for the top), and
  // closes it.
  void clean(int fd, const std::string& path, const std::string& shown) {
    int error = 0;
    std::vector<std::string> names = tree_names(fd, error);
    if (error) fail(shown, error);
    for (const std::string& name : names) {
      std::string below = path.empty() ? name : path + "/" + name;
      entry(fd, name, below, shown + "/" + name);
    }
    close(fd);
  }

  void entry(int dir_fd, const std::string& name, const std::string& path, const std::string& shown) {
    TreePlace place;
    unsigned mode = 0;
    if (!tree_place_of(dir_fd, name.c_str(), place, mode)) {
      if (errno != ENOENT) fail(shown, errno);
      return;
    }
    if (S_ISLNK(mode)) return;
    if (S_ISREG(mode)) {
      if (!(mode & kSetId)) return;
      int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return fail(shown, errno);
      clear_set_id(fd, shown);
      close(fd);
      return;
    }
    if (S_ISDIR(mode)) {
      if (!(place == root)) return fail(shown, EXDEV);  // another file system: not entered
      int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(shown, errno);
      if (mode & kSetId) clear_set_id(fd, shown);
      clean(fd, path, shown);
      return;
    }
    if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(shown, errno);
    const char* kind = S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode)               ? "a socket"
                                                      : "a special file";
    if (result.removed.size() < TreeCleaning::kRemovedKept) result.removed.push_back({path, kind});
    ++result.removed_count;
  }
};

}  // namespace

TreeCleaning clean_tree(const std::string& top) {
  Cleaner cleaner;
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    cleaner.fail(top, errno);
    return cleaner.result;
  }
  unsigned mode = 0;
  if (!tree_place_of(fd, "", cleaner.root, mode)) {
    cleaner.fail(top, errno);
    close(fd);
    return cleaner.result;
  }
  cleaner.clean(fd, "", top);
  return cleaner.result;
}

}  // namespace hx
