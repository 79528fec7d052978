// The guard that keeps a second import of a job from starting before the first one's worker
// has taken the job.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::api {

// A worker that has not written the job's status this long after its start never will.
inline constexpr double IMPORT_START_SECONDS = 60;

// True while an import recorded in dir/import.starting has not been taken by its worker: the
// mark is younger than IMPORT_START_SECONDS and the job's status is still the one the start saw
// (a worker's first write changes it: state, pid, action).
bool import_starting(const std::string& dir, const json& status);

// Records the start of an import now, with the status it saw. The caller holds the job's worker
// lock, so no other start reads or replaces the mark meanwhile; the mark itself covers the time
// from the release of that lock until the started worker takes it.
bool mark_import_start(const std::string& dir, const json& status);

// Withdraws the mark of a start that failed.
void unmark_import_start(const std::string& dir);

}  // namespace hx::api
