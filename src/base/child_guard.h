// The guard program that every command of a job's worker runs behind (src/child_guard): the
// command then ends with the worker, its whole process group with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/paths.h"

namespace hx {

// Beside the modules in the plug-in's folder.
inline const std::string kChildGuard = PLUGIN + "/child_guard";

// Between SIGTERM and SIGKILL when a job's command is stopped, by the guard or by the runner:
// time for rsync to keep what arrived as a partial file for the next attempt.
inline constexpr int kStopGraceSeconds = 5;

// How long the guard may take after that to end what is left, the whole tree below it.
inline constexpr int kStopEndSeconds = 2;

// The guard's argument vector that runs `argv` for the worker `worker`, reporting a failed start
// on the pipe end `status_fd`.
inline std::vector<std::string> guarded_argv(pid_t worker, int status_fd, const std::vector<std::string>& argv) {
  std::vector<std::string> guarded = {kChildGuard, std::to_string(worker), std::to_string(status_fd)};
  guarded.insert(guarded.end(), argv.begin(), argv.end());
  return guarded;
}

}  // namespace hx
