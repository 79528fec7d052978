// File system helpers: whole reads and writes, directory creation and listing.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hx {

// The most that one whole read of a file from an archive or a source tree takes: far above any
// text file a panel writes, far below what would strain the worker.
constexpr size_t MAX_TREE_FILE = 64 * 1024 * 1024;

// A file of an outside tree that is deliberately left unread: not a regular file, or larger
// than the limit. It is an OSError (a directory keeps EISDIR), so a caller that does not expect
// it fails as on any file it cannot read.
class SkippedFile : public OSError {
 public:
  using OSError::OSError;
};

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

// The whole content of the regular file at `path`, a path whose links the caller has resolved.
// A FIFO or device there can neither hang nor flood the reader: the entry is tested before it is
// opened (opening a device node already reaches its driver), opened without following a final
// link and without blocking, tested again on the descriptor, and read up to `limit` bytes.
// Raises SkippedFile naming `shown` for anything but a regular file or for a larger one, and
// OSError naming `shown` when it cannot be opened or read.
std::string read_regular_file(const std::string& path, const std::string& shown, size_t limit = MAX_TREE_FILE);

// The first `limit` bytes of the regular file at `path`, read as read_regular_file reads it; a
// larger file is cut, not skipped.
std::string read_regular_head(const std::string& path, const std::string& shown, size_t limit);

// `path` below `root` without it ("a/b" for root + "/a/b"), or `path` itself when it is not below.
std::string path_below(const std::string& root, const std::string& path);

// The warning for a file below `root` that was left unread: its path below `root`, and why.
std::string skipped_file_warning(const std::string& root, const SkippedFile& skipped);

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
  bool unique = false;        // `path` + suffix + "." and random characters: a name that no
                              // other writer of the folder uses at the same time
};

// Replaces the file at `path` whole: the content is written to a temporary file beside it,
// flushed to disk and renamed over `path`, so that a kill or a full disk leaves the old file or
// the new one, never a part. A leftover temporary file is replaced (a unique one is never met),
// and the temporary file is removed on failure.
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
