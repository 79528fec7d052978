// The receiving folder's parent, root's take-over of a received tree, and its merge into the site.
#include "hx_import/copies/received_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/copy_receiver.h"
#include "base/error.h"
#include "base/random.h"
#include "base/tree_remove.h"
#include "base/tree_walk.h"
#include "hx_import/copies/safe_dirs.h"
#include "hx_import/record.h"

namespace hx::import {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// What the copy never keeps on a file (COPY_OPTIONS' --chmod=o-w,ug-s).
constexpr mode_t kNeverKept = S_IWOTH | S_ISUID | S_ISGID;

std::string joined(const std::string& folder, const std::string& path) {
  return path.empty() ? folder : folder + "/" + path;
}

[[noreturn]] void refuse(const std::string& path, int error) {
  errno = error;
  raise_errno(path);
}

bool owned_by_root(const struct stat& st) { return st.st_uid == 0 && st.st_gid == 0; }

// Root's take-over: the receiver's uid is gone by now (its namespace ended with it), so nothing
// changes the tree meanwhile.
class TakeOver : public TreeWalker {
 public:
  explicit TakeOver(const std::string& folder) : folder_(folder) {}

  void directory(int fd, const std::string& path) override {
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(path, errno);
    if (!owned_by_root(st) && fchown(fd, 0, 0) != 0) return fail(path, errno);
    if ((st.st_mode & kNeverKept) && fchmod(fd, st.st_mode & 07777 & ~kNeverKept) != 0) fail(path, errno);
  }

  std::vector<std::string> entries(int fd, const std::string& path, const std::vector<TreeName>& names) override {
    std::vector<std::string> below;
    for (const TreeName& entry : names) {
      std::string at = path.empty() ? entry.name : path + "/" + entry.name;
      struct stat st;
      if (fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(at, errno);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        below.push_back(entry.name);
        continue;
      }
      // A second name of a file may lie outside the tree, which the site's owner would be given:
      // a file of several names is taken only once the walk has met every one of them.
      if (st.st_nlink > 1) {
        Names& seen = linked_[{st.st_dev, st.st_ino}];
        if (!seen.count) seen = {st.st_nlink, 0, joined(folder_, at)};
        ++seen.count;
      }
      if (!owned_by_root(st) && fchownat(fd, entry.name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(at, errno);
        continue;
      }
      // Owner changed, the mode is read again: the kernel may have cleared set-id bits.
      if (!S_ISLNK(st.st_mode) && fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          (st.st_mode & kNeverKept) && fchmodat(fd, entry.name.c_str(), st.st_mode & 07777 & ~kNeverKept, 0) != 0)
        fail(at, errno);
    }
    return below;
  }

  // Another file system below the folder is none that the receiver made (it may mount nothing):
  // it is not entered, and the site's clean-up walk reports it.
  void failed(const std::string& path, int error) override {
    if (error != EXDEV) fail(path, error);
  }

  // The first file that has a name outside the tree, once the walk is done.
  void check_links() {
    for (const auto& [file, names] : linked_)
      if (names.count != names.expected) fail_at(names.first, EMLINK);
  }

  int first_error = 0;
  std::string first_path;

 private:
  struct Names {
    nlink_t expected = 0;
    nlink_t count = 0;
    std::string first;
  };
  std::map<std::pair<dev_t, ino_t>, Names> linked_;
  void fail_at(const std::string& full_path, int error) {
    if (first_error) return;
    first_error = error;
    first_path = full_path;
  }
  void fail(const std::string& path, int error) {
    if (first_error) return;
    first_error = error;
    first_path = joined(folder_, path);
  }
  std::string folder_;
};

// The names in an open directory, read whole before any moves.
std::vector<std::string> names_in(int dir_fd, const std::string& shown) {
  int fd = dup(dir_fd);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    raise_errno(shown);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  if (error) refuse(shown, error);
  return names;
}

// `to` takes `from`'s mode and times, as rsync sets a folder's after its content.
void take_attributes(int from_fd, int to_fd, const std::string& shown) {
  struct stat st;
  if (fstat(from_fd, &st) != 0) raise_errno(shown);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (fchmod(to_fd, st.st_mode & 07777) != 0 || futimens(to_fd, times) != 0) raise_errno(shown);
}

// What the received tree replaces of a folder in the site is moved into the receiving parent,
// root's alone, under this name before it is removed there: a removal by the site's path could
// be led out of the site by a link that a process of the web server's user swaps in on the way.
const char* const kReplaced = "replaced";

void merge_folders(int from_fd, int to_fd, int parent_fd, const std::string& parent, const std::string& from_shown,
                   const std::string& to_shown) {
  for (const std::string& name : names_in(from_fd, from_shown)) {
    const char* entry = name.c_str();
    std::string to_path = to_shown + "/" + name;
    if (renameat(from_fd, entry, to_fd, entry) == 0) continue;
    struct stat from_st, to_st;
    if (fstatat(from_fd, entry, &from_st, AT_SYMLINK_NOFOLLOW) != 0) raise_errno(from_shown + "/" + name);
    if (fstatat(to_fd, entry, &to_st, AT_SYMLINK_NOFOLLOW) != 0) raise_errno(to_path);
    if (S_ISDIR(from_st.st_mode) && S_ISDIR(to_st.st_mode)) {
      Fd from_child(openat(from_fd, entry, kDirectoryFlags));
      if (from_child.get() < 0) raise_errno(from_shown + "/" + name);
      Fd to_child(openat(to_fd, entry, kDirectoryFlags));
      if (to_child.get() < 0) raise_errno(to_path);
      merge_folders(from_child.get(), to_child.get(), parent_fd, parent, from_shown + "/" + name, to_path);
      take_attributes(from_child.get(), to_child.get(), to_path);
      if (unlinkat(from_fd, entry, AT_REMOVEDIR) != 0) raise_errno(from_shown + "/" + name);
      continue;
    }
    // One side is no folder: the entry from the source takes the name.
    if (S_ISDIR(to_st.st_mode)) {
      if (renameat(to_fd, entry, parent_fd, kReplaced) != 0) raise_errno(to_path);
      TreeRemoval removal = remove_tree(parent + "/" + kReplaced);
      if (removal.failures) throw Error(removal.first_error);
    } else if (unlinkat(to_fd, entry, 0) != 0) {
      raise_errno(to_path);
    }
    if (renameat(from_fd, entry, to_fd, entry) != 0) raise_errno(to_path);
  }
}

}  // namespace

std::string new_receiving_parent(const std::string& site_path) {
  std::string path = strip_trailing_slashes(site_path);
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  return folder + "/" + kReceivingPrefix + random_hex(16);
}

void make_receiving_parent(const std::string& parent) {
  if (mkdir(parent.c_str(), 0700) != 0) raise_errno(parent);
  // The mode is set whatever the umask; the owner is root's, who made it.
  if (chmod(parent.c_str(), 0700) != 0) raise_errno(parent);
}

void take_over(const std::string& folder) {
  TakeOver walk(folder);
  if (!walk_tree(folder, walk)) raise_errno(folder);
  walk.check_links();
  if (walk.first_error == EMLINK)
    throw Error(walk.first_path + ": the received copy holds a name of this file outside the copy's folder; "
                                  "it is not taken over");
  if (walk.first_error) refuse(walk.first_path, walk.first_error);
}

void merge_into(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != ENOTEMPTY && errno != EEXIST) raise_errno(to);
  {
    std::string parent = from.substr(0, from.rfind('/'));
    Fd parent_fd(open(parent.c_str(), kDirectoryFlags));
    if (parent_fd.get() < 0) raise_errno(parent);
    Fd from_fd(open(from.c_str(), kDirectoryFlags));
    if (from_fd.get() < 0) raise_errno(from);
    Fd to_fd(open(to.c_str(), kDirectoryFlags));
    if (to_fd.get() < 0) raise_errno(to);
    merge_folders(from_fd.get(), to_fd.get(), parent_fd.get(), parent, from, to);
    take_attributes(from_fd.get(), to_fd.get(), to);
  }
  if (rmdir(from.c_str()) != 0) raise_errno(from);
}

}  // namespace hx::import
