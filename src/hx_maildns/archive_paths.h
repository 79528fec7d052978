// Paths below an unpacked archive: wildcard listing, symbolic-link resolution, containment, and
// reading a file only through its resolved location.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"

namespace hx::maildns {

// The location `path` names with every symbolic link in it followed, as far as the path exists;
// a part that does not exist is kept as written (os.path.realpath). A relative path is taken
// from the working directory.
std::string resolve_path(const std::string& path);

// True when the resolved `path` lies at or below `resolved_root` (itself resolved).
bool resolves_inside(const std::string& path, const std::string& resolved_root);

// The entries of `dir` that a shell "*" may match (names not beginning with "."), for which
// `accept(name)` is true and, with `directories_only`, that are directories after following
// links; as "dir/name". A directory that cannot be listed gives none.
std::vector<std::string> wildcard_children(const std::string& dir,
                                           const std::function<bool(const std::string&)>& accept,
                                           bool directories_only);

// True when anything exists under `path`, a broken symbolic link included.
bool path_exists_no_follow(const std::string& path);

// True when `path` names a directory once links are followed.
bool path_is_dir(const std::string& path);

// The whole content of the file at `path`, read through its resolved location and only as a
// regular file of at most `limit` bytes: raises SkippedFile (an OSError) naming `path` for
// anything else, OSError when it cannot be opened or read.
std::string read_archive_file(const std::string& path, size_t limit = MAX_TREE_FILE);

}  // namespace hx::maildns
