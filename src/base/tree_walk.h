// Walking an untrusted directory tree through descriptors: what an entry is and where it lives,
// read without following a link, and one top-down walk that holds a bounded number of open
// directories however deep the tree goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hx {

// Where an entry lives: its device and, where the kernel reports it, its mount, so that a bind
// mount of the same file system counts as another mount too.
struct TreePlace {
  dev_t device = 0;
  unsigned long long mount = 0;
  bool has_mount = false;
  bool operator==(const TreePlace& other) const {
    return device == other.device && (!has_mount || !other.has_mount || mount == other.mount);
  }
};

// The place and mode of `name` in the directory `dir_fd` ("" for `dir_fd` itself), not following
// a link; false with errno set when it cannot be read.
bool tree_place_of(int dir_fd, const char* name, TreePlace& place, unsigned& mode);

// One name of a directory listing and its dirent type (DT_UNKNOWN when the file system does not
// say).
struct TreeName {
  std::string name;
  unsigned char type = 0;
};

// What a walk does with each directory. Paths are below the top, "/"-separated, "" for the top.
class TreeWalker {
 public:
  virtual ~TreeWalker() = default;
  // The directory at `path` has been opened as `fd` (not yet listed).
  virtual void directory(int fd, const std::string& path) {}
  // Its listing, read whole before any entry is visited: handles the entries that are not
  // entered and returns, in order, the names of the sub-directories to enter.
  virtual std::vector<std::string> entries(int fd, const std::string& path, const std::vector<TreeName>& names) = 0;
  // The sub-directory `name` of the open directory `parent_fd`, at `path`, has been walked.
  virtual void left(int parent_fd, const std::string& name, const std::string& path) {}
  // A directory that could not be opened, listed or found again (`error` is the errno; EXDEV for
  // one on another file system, which is not entered). Its walk stops there.
  virtual void failed(const std::string& path, int error) {}
};

struct TreeWalkOptions {
  bool same_file_system = true;  // sub-directories on another mount are failures, not entered
};

// Walks the directory `top` (not following a final link): each directory's entries, then its
// sub-directories depth first. Only the deepest few directories stay open; an ancestor closed on
// the way down is opened again name by name without following links and must be the very
// directory it was, or the walk of what lies below it stops as failed. No recursion either.
// False, with errno set, when `top` itself cannot be opened.
bool walk_tree(const std::string& top, TreeWalker& walker, const TreeWalkOptions& options = {});

}  // namespace hx
