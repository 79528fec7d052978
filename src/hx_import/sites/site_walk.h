// A top-down walk of a directory tree through descriptors that never follows a symbolic link:
// every directory is opened relative to its parent with O_NOFOLLOW, so the walk stays below root,
// and however deep the tree, only a bounded number of directories is open at once.
#pragma once

#include <string>

namespace hx::import {

// The failures met on a walk, for one warning: how many, and the system's message for the first,
// naming its path.
struct WalkFailures {
  long long count = 0;
  std::string first_error;
  void add(const std::string& path, int error);
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Whether to enter the sub-directory `name`.
  virtual bool enter(const std::string& name) { return true; }
  // One directory, opened as `fd`, before its entries; `relative` is "" for the root, else
  // "/"-prefixed.
  virtual void directory(int fd, const std::string& relative) {}
  // One entry that is not a directory, in directory `dir_fd` whose root-relative path is
  // `directory`; `type` is the dirent type (DT_UNKNOWN when the file system does not say).
  virtual void entry(int dir_fd, const std::string& name, const std::string& directory, unsigned char type) = 0;
  // A directory that could not be opened, listed or found again, at `relative` ("/"-prefixed, ""
  // for the root); `error` is the errno. Nothing below it is visited.
  virtual void failed(const std::string& relative, int error) {}
};

// Walks `root`: each directory's other entries in listing order (the listing taken before any is
// visited), then its sub-directories in listing order. A root or directory that cannot be opened
// or listed is skipped and handed to the visitor's `failed`, except a root that does not exist.
void walk_tree(const std::string& root, TreeVisitor& visitor);

}  // namespace hx::import
