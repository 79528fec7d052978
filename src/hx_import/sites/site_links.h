// The symbolic links of a copied site: the web server follows them, so none may lead out of the
// site. One that does is removed; one into the source's old document root (or its real folder) is
// pointed at the same place under the new one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hx_import/sites/site_walk.h"

namespace hx::import {

struct SiteLinks {
  struct Removed {
    std::string path;    // below the site's directory, "/"-separated
    std::string target;  // what the link held
    std::string reason;  // why it went, completing "which ..."
  };
  static constexpr size_t kRemovedKept = 100;
  std::vector<Removed> removed;  // the first kRemovedKept
  long long removed_count = 0;
  long long repointed = 0;  // absolute links into the old document root, now into the new one
  WalkFailures failures;    // directories not walked, links that could not be read, removed or replaced
};

// Checks every symbolic link below `root` (the site's directory, as this server names it) as the
// kernel would resolve it when the web server opens it: its target taken from the link's own
// folder, each link met on the way followed in turn (at most 40 one through another), and ".."
// taken from wherever the way has led; "../<its own name>" from `root` comes back to it where the
// folder holding `root` is root's alone. A link that ends inside `root` stays as it is; one whose
// absolute target lies under one of `old_roots` (the names of the copied folder on the source: its
// document root, and its real folder where that root is a link, as a deploy's current ->
// releases/N; "" for none; meant also where one holds `root`, the deepest where several hold the
// target) is pointed at the same place under `root`, when that place is inside; every other link
// is removed: one that leads out of `root`, one that never ends, and one that changed while it
// was checked. No link is followed on the walks and nothing outside `root` is touched. Never
// raises.
SiteLinks confine_links(const std::string& root, const std::vector<std::string>& old_roots);

// A repointed link is made beside the old one under a name of this form and then takes the old
// one's place: a kill in between leaves it behind, for the clean-up of a resumed copy to remove.
bool repoint_temporary(std::string_view name);

}  // namespace hx::import
