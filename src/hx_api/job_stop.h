// Stopping a running job: every process that holds the job's worker lock (its worker, each
// command's child guard) and all that descends from them are killed, as a SIGKILL of the whole
// job would leave it, so that the next attempt's kill recovery finishes or puts back what was
// half done.
#pragma once

#include <string>
#include <vector>

namespace hx::api {

// The processes other than this one that hold the lock file `lock_path` open.
std::vector<int> lock_holders(const std::string& lock_path);

// SIGKILL to `roots` and every process that descends from them; the number of processes sent it.
size_t kill_trees(const std::vector<int>& roots);

}  // namespace hx::api
