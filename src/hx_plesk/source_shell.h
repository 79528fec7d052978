// The Plesk server as the scan sees it: its name and its shell, one command text at a time
// with a time-out. The bindings put the caller's Remote object behind it.
#pragma once

#include <string>

#include "base/process.h"

namespace hx::plesk {

class SourceShell {
 public:
  virtual ~SourceShell() = default;
  // The source's host as the Remote was made for it.
  virtual std::string host() = 0;
  // Runs `command` on the source: (exit code, output, error output). Raises when the run itself
  // fails (its time-out, an SSH client that cannot start); a failure on the source is a code.
  virtual CommandResult run(const std::string& command, int timeout_seconds) = 0;
};

}  // namespace hx::plesk
