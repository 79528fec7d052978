// Rewriting old paths inside a copied site's small text files, byte for byte.
#pragma once

#include <functional>
#include <string>

#include "hx_import/operations.h"

namespace hx::import {

// Files larger than this are left alone.
inline constexpr long long REWRITE_MAX_BYTES = 2097152;

// Replaces, in every text file below `root` (by ending, outside the directories never entered),
// each old text of `pairs` by its new text, pair after pair. Links are never followed and a file
// is replaced whole, keeping its owner, group and permission bits. Calls `changed` with the
// root-relative path ("/"-prefixed) of each file written; returns their number. Errors on a
// single file drop that file.
long long rewrite_paths(const std::string& root, const PathPairs& pairs,
                        const std::function<void(const std::string&)>& changed);

}  // namespace hx::import
