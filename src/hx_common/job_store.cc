// The job store: one directory per job under JOBS, every file replaced whole; the worker lock.
#include "hx_common/job_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/random.h"
#include "base/regex.h"
#include "hx_common/paths.h"

namespace hx::common {

void ensure_dirs() {
  // Every directory is created owner-only (0700), matching the job directories' parent.
  make_dirs(PLUGIN + "/data", 0700);
  make_dirs(JOBS, 0700);
  make_dirs(UPLOADS, 0700);
}

std::string job_dir(const std::string& jid) {
  // The id must be one or more letters, digits or hyphens. Ids with "/" or ".", and the empty id,
  // fail, so no id can lead outside JOBS.
  static const Regex valid("[0-9A-Za-z\\-]+");
  if (!valid.full_match(jid)) throw Error("bad job id");
  return JOBS + "/" + jid;
}

// Every id starts with the local time in fixed-width fields, so ids sort as text in creation
// order, and list_jobs relies on that.
std::string new_job_id() { return local_time("%Y%m%d-%H%M%S-") + random_hex(6); }

std::string new_job(const std::string& kind, const json& params) {
  ensure_dirs();
  std::string jid = new_job_id();
  std::string dir = job_dir(jid);
  // The job directory itself is made 0777, while its work directory below is made 0700.
  make_dirs(dir, 0777);
  // An existing work directory means an id collision: fail rather than share a job.
  make_dir(dir + "/work", 0700);
  // params.json is written with the secret flag set.
  write_json_file(dir + "/params.json", params, true);
  // The status is written last, after the directory, work directory and params exist.
  set_status(jid, json{{"state", "queued"}, {"kind", kind}, {"created", now_seconds()}});
  return jid;
}

json get_status(const std::string& jid) {
  std::optional<json> status = read_json_file(job_dir(jid) + "/status.json");
  // A missing or unreadable status gives an empty record. A stored value is returned as it was
  // read, whatever its type.
  return status ? *status : json::object();
}

json set_status(const std::string& jid, const json& fields) {
  std::string path = job_dir(jid) + "/status.json";
  std::optional<json> stored = read_json_file(path);
  // A stored status that is not a record is replaced by a fresh one. Fields overwrite top-level
  // keys whole, so a nested record is replaced, not merged.
  json status = stored && stored->is_object() ? *stored : json::object();
  for (const auto& [key, value] : fields.items()) status[key] = value;
  status["updated"] = now_seconds();
  write_json_file(path, status);
  return status;
}

std::vector<json> list_jobs() {
  ensure_dirs();
  std::vector<std::string> names = list_dir(JOBS);
  // Sorting names in descending text order puts the newest ids first, and only the first 30 are
  // read.
  std::sort(names.begin(), names.end(), std::greater<>());
  if (names.size() > 30) names.resize(30);
  std::vector<json> jobs;
  for (const auto& name : names) {
    std::optional<json> stored = read_json_file(JOBS + "/" + name + "/status.json");
    json status = stored && stored->is_object() ? *stored : json::object();
    // The directory name wins over any "id" stored in the status.
    status["id"] = name;
    jobs.push_back(std::move(status));
  }
  return jobs;
}

bool job_running(const std::string& job_dir) { return lock_held(job_dir + WORKER_LOCK); }

bool lock_held(const std::string& path) {
  std::string why;
  int fd = open_lock_file(path, O_RDONLY, why);
  if (fd < 0) return false;
  // A shared probe: it never stands in another probe's way, only in an exclusive holder's.
  bool held_elsewhere = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held_elsewhere;
}

WorkerLock::WorkerLock(const std::string& job_dir, double wait_seconds, const char* name) : path_(job_dir + name) {
  // When the file cannot be opened, errno is kept and the lock stays unheld, with `reason_` set by
  // open_lock_file.
  int fd = open_lock_file(path_, O_RDWR | O_CREAT, reason_);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  // A probe of job_running holds the lock for an instant; a short wait rides over it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  // EINTR is retried without checking the deadline. With wait_seconds 0 the deadline is already
  // past, so the first EWOULDBLOCK marks the lock busy.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error_ = errno;
      reason_ = std::strerror(errno);
      close(fd);
      return;
    }
    if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() >= deadline) {
      busy_ = true;
      close(fd);
      return;
    }
    // Polling every 20 ms means a one-second wait makes about 50 attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The descriptor is kept only after a successful lock, so held() is true only here.
  fd_ = fd;
}

WorkerLock::~WorkerLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace hx::common
