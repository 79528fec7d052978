// A site's disk use as `du -sm --exclude=PATTERN ... PATH` reports it, measured in this process
// over the walk of untrusted trees, without a du per site.
#pragma once

#include <string>
#include <vector>

namespace hx::cpanel {

// The megabytes (rounded up) of the blocks that `path` and everything below it hold, each file of
// several names counted once, not following links. An entry is left out, with all below it, when
// one of `patterns` matches its path (`path` + "/" + the path below it) or any end of that path
// that starts after a "/", as du's --exclude matches: shell wildcards where the pattern has any
// (a "*" matches "/" too), else the text with its backslashes undone. 0 when `path` itself is
// left out or cannot be read.
long long disk_usage_mb(const std::string& path, const std::vector<std::string>& patterns);

}  // namespace hx::cpanel
