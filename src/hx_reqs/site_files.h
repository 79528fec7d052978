// Reading a site's requirement files: from a directory here, or from many directories of a
// source server over SSH.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "base/process.h"
#include "hx_common/remote.h"

namespace hx::reqs {

// The requirement files, relative to a site directory, in reading order.
const std::vector<std::string>& requirement_files();

// At most this many bytes are read of any one file.
inline constexpr size_t MAX_READ = 200000;

// The source server as the remote reader needs it: one shell command, waited for.
class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  // (exit code, standard output, standard error); raises when the time-out passes.
  virtual CommandResult run(const std::string& command, int timeout_seconds) = 0;
};

// The reader over hx_common's Remote, for callers that hold one in C++.
class CommonRemoteShell : public RemoteShell {
 public:
  explicit CommonRemoteShell(const common::Remote& remote) : remote_(remote) {}
  CommandResult run(const std::string& command, int timeout_seconds) override {
    return remote_.run(command, timeout_seconds);
  }

 private:
  const common::Remote& remote_;
};

// One site's request: its key and the directories to read on the source.
struct SiteRoots {
  std::string key;
  std::vector<std::string> dirs;
};

// Receives a warning about a file that was deliberately left unread.
using Warn = std::function<void(const std::string&)>;

// The texts of the requirement files that are regular files under `root`, each its first
// MAX_READ bytes decoded with replacement; unreadable files are left out. Links are followed
// only as far as they stay inside `root`: a file that resolves outside it, and anything but a
// regular file, is left out with a warning to `warn`.
json read_local(const std::string& root, const Warn& warn = {});

// site key -> directory (as requested) -> relative path -> text, for every file found on the
// source. Nothing is run when no directory is requested. Each command may take 300 seconds;
// the time-out error propagates and no partial answer is returned.
json read_remote(RemoteShell& remote, const std::vector<SiteRoots>& roots);

// The longest reading command. Linux refuses a single argument of 128 KiB or more, and the
// command travels as one argument of ssh here and of the login shell on the source; a larger
// request is read by as few commands as keep within this, with the same answer.
inline constexpr size_t MAX_COMMAND = 100 * 1024;

}  // namespace hx::reqs
