// The descriptor of a job's lock, as its worker hands it to every child it starts.
#pragma once

#include <fcntl.h>

#include <climits>
#include <cstdlib>
#include <optional>

namespace hx {

// A job's worker names its lock's descriptor in this variable. Every child it starts holds the
// lock with it (a flock belongs to the open file, which a child shares), so the job counts as
// running until the last process started for it has ended, whatever ended the worker.
inline constexpr const char* kJobLockVariable = "HX_JOB_LOCK_FD";

inline std::optional<int> job_lock_fd() {
  const char* value = ::getenv(kJobLockVariable);
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  long fd = std::strtol(value, &end, 10);
  if (*end || fd < 3 || fd > INT_MAX || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return std::nullopt;
  return static_cast<int>(fd);
}

}  // namespace hx
