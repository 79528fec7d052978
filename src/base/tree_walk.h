// Walking an untrusted directory tree through descriptors: what an entry is and where it lives,
// read without following a link, and one top-down walk that holds a bounded number of open
// directories however deep the tree goes, in time and memory linear in its depth.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <cstddef>
#include <string>
#include <vector>

namespace hx {

// How deep a walk goes below its top unless told otherwise.
inline constexpr size_t kTreeDepthLimit = 4096;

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

// What a walk does with each directory. Paths are below the top, "/"-separated, "" for the top;
// they are one buffer of the walk's, valid only during the call.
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
  // A directory at `path` lies deeper than the walk's depth limit and is not entered.
  virtual void too_deep(const std::string& path) { failed(path, ENAMETOOLONG); }
};

struct TreeWalkOptions {
  bool same_file_system = true;  // sub-directories on another mount are failures, not entered
  size_t max_depth = kTreeDepthLimit;  // levels below the top that are entered
};

// Walks the directory `top` (not following a final link): each directory's entries, then its
// sub-directories depth first. Only the top and the deepest few directories stay open; an
// ancestor closed on the way down is opened again as ".." of its child and must be the very
// directory it was, or the walk stops there as failed and goes on at the top. No recursion, and
// a level costs the same however deep it lies.
// False, with errno set, when `top` itself cannot be opened.
bool walk_tree(const std::string& top, TreeWalker& walker, const TreeWalkOptions& options = {});

}  // namespace hx
