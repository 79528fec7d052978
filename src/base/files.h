// File system helpers: whole reads and writes, directory creation and listing.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx {

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

// The whole content of a file; raises OSError naming `path` when it cannot be opened or read.
std::string read_file_or_raise(const std::string& path);

// What `fd` gives up to its end or `limit` bytes; nothing on a read error, with errno kept.
// The caller closes `fd`.
std::optional<std::string> read_open_file(int fd, size_t limit = std::numeric_limits<size_t>::max());

// Writes every byte to `fd`, raising OSError naming `name` on failure.
void write_all(int fd, std::string_view data, const std::string& name);

// How replace_file makes the new file.
struct Replacement {
  unsigned mode = 0666;       // from the first byte, less the umask
  std::string suffix = ".tmp";  // the temporary file is `path` + suffix, in the same folder
  bool keep_owner = false;    // a regular file being replaced lends the new one its owner,
                              // group and mode
};

// Replaces the file at `path` whole: the content is written to a temporary file beside it,
// flushed to disk and renamed over `path`, so that a kill or a full disk leaves the old file or
// the new one, never a part. A leftover temporary file is replaced, and removed on failure.
// Raises OSError naming the file that failed.
void replace_file(const std::string& path, std::string_view content, const Replacement& how = {});

// Creates `path` with `mode` and any missing parents with the default mode, like os.makedirs
// with exist_ok: an existing directory is kept, an existing non-directory raises.
void make_dirs(const std::string& path, unsigned mode);

// Creates one directory; raises OSError when it exists or cannot be made.
void make_dir(const std::string& path, unsigned mode);

bool is_dir(const std::string& path);
bool exists(const std::string& path);

// The names in a directory, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

}  // namespace hx
