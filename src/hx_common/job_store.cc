// The job store: one directory per job under JOBS, every file replaced whole.
#include "hx_common/job_store.h"

#include <algorithm>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/random.h"
#include "base/regex.h"
#include "hx_common/paths.h"

namespace hx::common {

void ensure_dirs() {
  make_dirs(PLUGIN + "/data", 0700);
  make_dirs(JOBS, 0700);
  make_dirs(UPLOADS, 0700);
}

std::string job_dir(const std::string& jid) {
  static const Regex valid("[0-9A-Za-z\\-]+");
  if (!valid.full_match(jid)) throw Error("bad job id");
  return JOBS + "/" + jid;
}

std::string new_job_id() { return local_time("%Y%m%d-%H%M%S-") + random_hex(6); }

std::string new_job(const std::string& kind, const json& params) {
  ensure_dirs();
  std::string jid = new_job_id();
  std::string dir = job_dir(jid);
  make_dirs(dir, 0777);
  // An existing work directory means an id collision: fail rather than share a job.
  make_dir(dir + "/work", 0700);
  write_json_file(dir + "/params.json", params, true);
  set_status(jid, json{{"state", "queued"}, {"kind", kind}, {"created", now_seconds()}});
  return jid;
}

json get_status(const std::string& jid) {
  std::optional<json> status = read_json_file(job_dir(jid) + "/status.json");
  return status ? *status : json::object();
}

json set_status(const std::string& jid, const json& fields) {
  std::string path = job_dir(jid) + "/status.json";
  std::optional<json> stored = read_json_file(path);
  json status = stored && stored->is_object() ? *stored : json::object();
  for (const auto& [key, value] : fields.items()) status[key] = value;
  status["updated"] = now_seconds();
  write_json_file(path, status);
  return status;
}

std::vector<json> list_jobs() {
  ensure_dirs();
  std::vector<std::string> names = list_dir(JOBS);
  std::sort(names.begin(), names.end(), std::greater<>());
  if (names.size() > 30) names.resize(30);
  std::vector<json> jobs;
  for (const auto& name : names) {
    std::optional<json> stored = read_json_file(JOBS + "/" + name + "/status.json");
    json status = stored && stored->is_object() ? *stored : json::object();
    status["id"] = name;
    jobs.push_back(std::move(status));
  }
  return jobs;
}

}  // namespace hx::common
