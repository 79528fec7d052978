// The mark of a started worker that has not taken its job yet: it keeps a second start, and a
// deletion, from passing before the worker's first status write, and tells the poll which
// action the job is queued for.
#pragma once

#include <optional>
#include <string>

#include "base/json_file.h"

namespace hx::api {

// A worker that has not written the job's status this long after its start never will.
inline constexpr double IMPORT_START_SECONDS = 60;

// The action ("scan" or "import") of a worker started through dir/worker.starting that has not
// taken the job: the mark is younger than IMPORT_START_SECONDS and the job's status is still the
// one the start saw (a worker's first write changes it: state, pid, action, its time).
std::optional<std::string> worker_starting(const std::string& dir, const json& status);

// Whether an import or a scan started that way has not been taken by its worker yet.
inline bool import_starting(const std::string& dir, const json& status) {
  return worker_starting(dir, status).has_value();
}

// Records the start of a worker for `action` now, with the status it saw. For an import the
// caller holds the job's worker lock, so no other start reads or replaces the mark meanwhile;
// the mark itself covers the time from the release of that lock until the started worker takes
// it. False when another start's mark is still in force.
bool mark_worker_start(const std::string& dir, const json& status, const std::string& action);

inline bool mark_import_start(const std::string& dir, const json& status) {
  return mark_worker_start(dir, status, "import");
}

// Withdraws the mark of a start that failed.
void unmark_import_start(const std::string& dir);

}  // namespace hx::api
