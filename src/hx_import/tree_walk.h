// A top-down walk of a directory tree through descriptors that never follows a symbolic link:
// every directory is opened relative to its parent with O_NOFOLLOW, so the walk stays below root,
// and however deep the tree, only a bounded number of directories is open at once.
#pragma once

#include <string>

namespace hx::import {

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
};

// Walks `root`: each directory's other entries in listing order (the listing taken before any is
// visited), then its sub-directories in
// listing order. A root or directory that cannot be opened or listed is skipped silently.
void walk_tree(const std::string& root, TreeVisitor& visitor);

}  // namespace hx::import
