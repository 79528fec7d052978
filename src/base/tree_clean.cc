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

class Cleaner : public TreeWalker {
 public:
  Cleaner(const std::string& top, const TreeCleaningOptions& options) : top_(top), options_(options) {}

  TreeCleaning result;

  void fail(const std::string& path, int number) {
    if (result.failures++ == 0) result.first_error = "[Errno " + std::to_string(number) + "] " +
                                                      std::strerror(number) + ": '" + shown(path) + "'";
  }

  void failed(const std::string& path, int error) override { fail(path, error); }

  void too_deep(const std::string&) override {
    if (result.too_deep) return;
    result.too_deep = true;
    if (result.failures++ == 0)
      result.first_error = "folders lie more than " + std::to_string(kTreeDepthLimit) + " levels deep in '" + top_ + "'";
  }

  // A directory's own set-id bits; the top's are its owner's business.
  void directory(int fd, const std::string& path) override {
    if (!path.empty()) clear_set_id(fd, path);
  }

  std::vector<std::string> entries(int fd, const std::string& path, const std::vector<TreeName>& names) override {
    std::vector<std::string> below;
    for (const TreeName& entry : names)
      if (keep(fd, entry.name, path)) below.push_back(entry.name);
    return below;
  }

 private:
  std::string shown(const std::string& path) const { return path.empty() ? top_ : top_ + "/" + path; }
  // The path of `name` in the directory at `directory`, made only where it is reported: a deep
  // tree would cost its depth for every entry.
  static std::string inside(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
  }

  // The set-id bits of the open `fd`, cleared after checking that it is still what was seen.
  void clear_set_id(int fd, const std::string& path) {
    struct stat info;
    if (fstat(fd, &info) != 0) return fail(path, errno);
    if (!(info.st_mode & kSetId)) return;
    if (fchmod(fd, info.st_mode & 07777 & ~kSetId) != 0) return fail(path, errno);
    ++result.set_id_cleared;
  }

  // Handles the entry `name` of `dir_fd`, the directory at `directory`; true for a directory to
  // enter.
  bool keep(int dir_fd, const std::string& name, const std::string& directory) {
    TreePlace place;
    unsigned mode = 0;
    if (!tree_place_of(dir_fd, name.c_str(), place, mode)) {
      if (errno != ENOENT) fail(inside(directory, name), errno);
      return false;
    }
    if (S_ISDIR(mode)) return true;
    if (S_ISLNK(mode) && !options_.remove_links) return false;
    if (S_ISREG(mode)) {
      if (!(mode & kSetId)) return false;
      int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        fail(inside(directory, name), errno);
        return false;
      }
      clear_set_id(fd, inside(directory, name));
      close(fd);
      return false;
    }
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
      if (errno != ENOENT) fail(inside(directory, name), errno);
      return false;
    }
    const char* kind = S_ISLNK(mode)                    ? "a symbolic link"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "a special file";
    if (result.removed.size() < TreeCleaning::kRemovedKept) result.removed.push_back({inside(directory, name), kind});
    ++result.removed_count;
    if (S_ISLNK(mode)) ++result.links_removed;
    return false;
  }

  std::string top_;
  TreeCleaningOptions options_;
};

}  // namespace

TreeCleaning clean_tree(const std::string& top, const TreeCleaningOptions& options) {
  Cleaner cleaner(top, options);
  if (!walk_tree(top, cleaner)) cleaner.fail("", errno);
  return cleaner.result;
}

}  // namespace hx
