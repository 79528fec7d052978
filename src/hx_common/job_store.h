// Job ids, job directories and their JSON files, the status record and the job listing.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"

namespace hx::common {

// Creates PLUGIN/data, JOBS and UPLOADS (owner-only) where missing.
void ensure_dirs();

// JOBS + "/" + jid, after checking the id ("bad job id").
std::string job_dir(const std::string& jid);

// A fresh id: local time "%Y%m%d-%H%M%S-" and 6 random hexadecimal characters.
std::string new_job_id();

// Creates the job directory with its work directory, params.json and a "queued" status.
std::string new_job(const std::string& kind, const json& params);

json get_status(const std::string& jid);

// Merges `fields` into status.json key by key, stamps "updated", writes and returns the record.
json set_status(const std::string& jid, const json& fields);

// Up to 30 status records of the newest jobs, newest first, each with "id".
std::vector<json> list_jobs();

}  // namespace hx::common
