// The local command runner `sh` and the size probe `du_mb`.
#pragma once

#include <cstdint>
#include <string>

#include "base/process.h"

namespace hx::common {

// Runs a command to its end and returns (exit code, standard output, standard error).
CommandResult sh(const Command& command, const RunOptions& options = {});

// The size of `path` in mebibytes as `du -sm` prints it; 0 when it prints no size.
int64_t du_mb(const std::string& path);

}  // namespace hx::common
