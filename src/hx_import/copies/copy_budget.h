// The byte budget of one copy of a site's or a mailbox's files: what the scan measured with a
// margin for what changed since, never more than the room above the disk floor of the file system
// that receives it; and the failure that names the copy when the receiver ended it.
#pragma once

#include <optional>
#include <string>

#include "base/copy_receiver.h"
#include "base/json_file.h"
#include "base/process.h"

namespace hx::import {

struct CopyBudget {
  CopyBounds bounds;
  unsigned long long measured = 0;  // what the scan measured, in bytes
  bool by_free_space = false;       // the room above the floor, not the scan, set the budget
  std::string place;                // the folder whose file system receives the copy
};

// The budget of a copy into `place` of what the manifest's `entry` measured ("size_mb"; without
// one, the room above the floor alone). Raises
// Error, naming `what` ("copy of shop.test"), when the file system has no room above its floor.
CopyBudget copy_budget(const json& entry, const std::string& place, const std::string& what);

// The message for a copy that the receiver ended at its budget or its floor, else nothing.
std::optional<std::string> copy_stopped(const CommandResult& copied, const CopyBudget& budget, const std::string& what);

// A size as the messages give it: "64 MB", "1.2 GB".
std::string shown_size(unsigned long long bytes);

}  // namespace hx::import
