// Clean-up of a copied site tree: special files, setuid/setgid bits, links at panel-written names,
// and the root-owned immutable file that aaPanel keeps in a site.
#include "hx_import/copies/tree_safety.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/tree_clean.h"

namespace hx::import {

// No link is followed and no other file system entered: the walk that clears an unpacked archive.
TreeCleanup drop_special_files_and_setid(const std::string& root, bool remove_links) {
  TreeCleaningOptions options;
  options.remove_links = remove_links;
  TreeCleaning cleaning = clean_tree(root, options);
  TreeCleanup cleanup;
  cleanup.special_files_removed = cleaning.removed_count - cleaning.links_removed;
  cleanup.setid_bits_dropped = cleaning.set_id_cleared;
  for (const TreeCleaning::Removed& entry : cleaning.removed)
    if (entry.kind == "a symbolic link") cleanup.links_removed.push_back(entry.path);
  cleanup.links_removed_count = cleaning.links_removed;
  cleanup.failures = cleaning.failures;
  cleanup.first_error = cleaning.first_error;
  return cleanup;
}

void seal_as_root(const std::string& dir, const std::string& name) {
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  close(dir_fd);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    // An immutable file cannot change owner: the flag is lifted for the change and set again.
    int flags = 0;
    bool has_flags = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (has_flags && (flags & FS_IMMUTABLE_FL)) {
      int open_flags = flags & ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &open_flags);
    }
    if (fchown(fd, 0, 0) == 0 && has_flags) {
      flags |= FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
  }
  close(fd);
}

std::vector<std::string> remove_links(const std::string& root, const std::vector<std::string>& names) {
  std::vector<std::string> removed;
  for (const auto& name : names) {
    std::string path = root + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (unlink(path.c_str()) != 0) raise_errno(path);
    removed.push_back(name);
  }
  return removed;
}

}  // namespace hx::import
