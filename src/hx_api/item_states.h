// The poll's item states: each chosen item of the job's selection with the outcome its last
// attempt recorded (items.json), "done" where the progress record says so, else "pending".
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::api {

json item_states(const std::string& job_dir);

}  // namespace hx::api
