// Making a site tree copied from a source safe to serve: no device, FIFO or socket files, no
// setuid or setgid bits, and no symbolic links where aaPanel is about to write.
#pragma once

#include <string>
#include <vector>

namespace hx::import {

struct TreeCleanup {
  long long special_files_removed = 0;
  long long setid_bits_dropped = 0;
};

// Removes special files and clears setuid/setgid bits below `root`, without following links.
TreeCleanup drop_special_files_and_setid(const std::string& root);

// Removes each of `names` in `root` that is a symbolic link; returns the names removed.
std::vector<std::string> remove_links(const std::string& root, const std::vector<std::string>& names);

}  // namespace hx::import
