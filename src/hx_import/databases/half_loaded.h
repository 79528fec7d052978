// The databases of a job that have not loaded whole (created by its import, not yet done): the
// users that the job made hold no grant on them, so that nothing logs in to a half-loaded copy
// before a later attempt completes it.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"

namespace hx::import {

class RootSession;

// The job's databases that its import created and has not completed, from its progress record.
std::vector<std::string> half_loaded(const json& progress);

// Revokes every grant that a user this job made holds on a half-loaded database of `progress`
// other than `loading` (the one an item is about to load). Raises Error when the server cannot
// be asked or refuses.
void withdraw_half_loaded(const RootSession& root, const json& progress, const std::string& loading = "");

}  // namespace hx::import
