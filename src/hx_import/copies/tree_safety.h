// Making a site tree copied from a source safe to serve: no device, FIFO or socket files, no
// setuid or setgid bits, no symbolic links where aaPanel is about to write, and aaPanel's own
// file in it kept root's.
#pragma once

#include <string>
#include <vector>

namespace hx::import {

struct TreeCleanup {
  long long special_files_removed = 0;
  long long setid_bits_dropped = 0;
  std::vector<std::string> links_removed;  // below `root`, the first ones
  long long links_removed_count = 0;
  long long failures = 0;   // entries the walk could not read, change or remove
  std::string first_error;  // the system's message for the first of them, naming its path
};

// Removes special files and clears setuid/setgid bits below `root`, without following links;
// with `remove_links`, symbolic links go too.
TreeCleanup drop_special_files_and_setid(const std::string& root, bool remove_links = false);

// Gives the file `name` in `dir` to root:root and sets its immutable flag, through a descriptor
// opened without following a link: the tree already belongs to the site's user, who may have
// put a link, or a hard link to a file of their own, in its place. Anything but a regular file
// with a single link is left alone, as is a file system without the flag; nothing is reported.
void seal_as_root(const std::string& dir, const std::string& name);

// Removes each of `names` in `root` that is a symbolic link; returns the names removed.
std::vector<std::string> remove_links(const std::string& root, const std::vector<std::string>& names);

}  // namespace hx::import
