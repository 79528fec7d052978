// Clearing an untrusted tree of what must not stay in it: every entry that is not a regular file,
// a directory or a symbolic link goes, and no set-user-id or set-group-id bit stays. No link is
// followed and no other file system (a mount point below the tree) is entered.
#pragma once

#include <string>
#include <vector>

namespace hx {

struct TreeCleaning {
  struct Removed {
    std::string path;  // below the tree's top, "/"-separated
    std::string kind;  // "a device", "a FIFO", "a socket", "a symbolic link"
  };
  static constexpr size_t kRemovedKept = 100;
  std::vector<Removed> removed;  // the first kRemovedKept
  long long removed_count = 0;
  long long links_removed = 0;   // of removed_count, the symbolic links
  long long set_id_cleared = 0;  // files and directories whose set-id bits were cleared
  long long failures = 0;   // entries that could not be removed, changed or read
  std::string first_error;  // the system's message for the first of them, naming its path
  bool too_deep = false;    // folders lie deeper than kTreeDepthLimit: not walked, and a failure
};

struct TreeCleaningOptions {
  bool remove_links = false;  // symbolic links go too (a tree that needs none, such as a maildir)
};

// Walks the directory `top` once, no deeper than kTreeDepthLimit levels. Never raises.
TreeCleaning clean_tree(const std::string& top, const TreeCleaningOptions& options = {});

}  // namespace hx
