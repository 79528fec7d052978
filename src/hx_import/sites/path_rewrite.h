// Rewriting old paths inside a copied site's small text files, byte for byte.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "hx_import/operations.h"
#include "hx_import/sites/site_walk.h"

namespace hx::import {

// Files larger than this are left alone.
inline constexpr long long REWRITE_MAX_BYTES = 2097152;

// Replaces, in every text file below `root` (by ending, outside the directories never entered),
// each old text of `pairs` by its new text, pair after pair. Links are never followed and a file
// is replaced whole, keeping its owner, group and permission bits but no set-id bit. Calls
// `changed` with the root-relative path ("/"-prefixed) of each file written; returns their
// number. An error on a single file drops that file; with `failures`, each such error and each
// directory that could not be walked is counted there. The files of `kept` in `root` itself are
// left alone.
long long rewrite_paths(const std::string& root, const PathPairs& pairs,
                        const std::function<void(const std::string&)>& changed, WalkFailures* failures = nullptr,
                        const std::set<std::string>& kept = {});

}  // namespace hx::import
