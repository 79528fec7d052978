// The descriptor of a job's lock, as its worker hands it to every child it starts.
#pragma once

#include <optional>

namespace hx {

// A job's worker names its lock's descriptor in this variable. Every child it starts holds the
// lock with it (a flock belongs to the open file, which a child shares), so the job counts as
// running until the last process started for it has ended, whatever ended the worker.
inline constexpr const char* kJobLockVariable = "HX_JOB_LOCK_FD";

// The descriptor that the variable names, when it is open on a job's worker lock: a regular
// file JOBS/<job>/worker.lock that is still the file of that name. Nothing otherwise, so a
// variable set by someone else never passes their descriptor on as a job's lock.
std::optional<int> job_lock_fd();

}  // namespace hx
