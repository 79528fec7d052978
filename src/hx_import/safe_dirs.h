// Directories below a site's root made and owned without following a symbolic link, so that a
// link planted in the site's tree cannot aim them at another place.
#pragma once

#include <string>

namespace hx::import {

struct SubDirectory {
  std::string path;      // the root, "/" and the normalised sub-path (the root alone when empty)
  bool created = false;  // whether the deepest directory was made here (and with it every missing one)
};

// The sub-path `relative` below `root`, "." and ".." resolved by name: an absolute one, or one
// that leads above the root, raises an error naming it.
std::string normalised_subpath(const std::string& relative);

// Opens (creating what is missing, with mode 0777 less the umask) every directory of the
// normalised `relative` below `root`, each component opened relative to its parent with
// O_NOFOLLOW; a link or non-directory on the way raises an error. Every directory created here,
// the intermediate ones included, is given to `owner` (a user name, with its own group) through
// its open descriptor; existing ones are left as they are.
SubDirectory make_subdirectory(const std::string& root, const std::string& relative, const std::string& owner);

}  // namespace hx::import
