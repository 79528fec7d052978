// The job's work directory after an import: whether the unpacked account is still needed, and
// emptying it; and after a failed scan, removing what was unpacked.
#pragma once

#include <string>

#include "base/json_file.h"
#include "base/tree_remove.h"

namespace hx::worker {

// Whether the import left nothing for a later one: no error in the report, and every item of
// the manifest's six selectable lists recorded as imported in the job's progress record (by
// this attempt or an earlier one), so that no retry or import of the rest needs the files.
bool import_complete(const json& manifest, const json& progress, const json& report);

// Removes `work` with everything in it (never following links or leaving its file system,
// going on past errors) and creates it again with the default mode. Only the creation raises.
TreeRemoval empty_work(const std::string& work);

// After a failed cPanel scan: removes every entry of `work` but the file `keep` (a downloaded
// package that was not unpacked, kept for the administrator; "" for none), so that nothing
// unpacked stays. Never raises.
TreeRemoval remove_unpacked(const std::string& work, const std::string& keep);

}  // namespace hx::worker
