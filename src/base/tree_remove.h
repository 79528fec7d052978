// Removing a directory tree that may hold untrusted entries: no symbolic link is followed and no
// other file system (a mount point below the tree) is entered, and one failure does not stop it.
#pragma once

#include <string>

namespace hx {

struct TreeRemoval {
  long long failures = 0;   // entries that could not be removed (mount points among them)
  std::string first_error;  // the system's message for the first of them, naming its path
};

// Removes `path` with everything below it, however deep. A link is removed as a link, whatever
// it points at; a missing `path` is no failure. Never raises.
TreeRemoval remove_tree(const std::string& path);

}  // namespace hx
