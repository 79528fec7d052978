// Job ids, job directories and their JSON files, the status record, the job listing, and the
// worker lock that tells a running job.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"
#include "base/paths.h"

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

// The file in a job's directory on which the job's worker holds its lock (base/paths.h).
using hx::WORKER_LOCK;

// True while some process holds the worker lock of the job in `job_dir`: its worker runs (or an
// import of it is being started). A job without the file, or without a directory, is not running.
bool job_running(const std::string& job_dir);

// True while some process holds an exclusive flock on the file at `path`; a missing file, or one
// that cannot be opened without following a link or is no regular file, is not held.
bool lock_held(const std::string& path);

// The worker lock of one job (or another lock file `name` of it), taken exclusively when made
// and released when destroyed.
class WorkerLock {
 public:
  // Tries for up to `wait_seconds` (0: once). The file is made where missing.
  explicit WorkerLock(const std::string& job_dir, double wait_seconds = 0, const char* name = WORKER_LOCK);
  ~WorkerLock();
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // The locked descriptor while held; a child that shares it holds the lock too.
  int fd() const { return fd_; }
  // Another process holds the lock.
  bool busy() const { return busy_; }
  // The errno of a lock file that could not be opened or locked (0 otherwise; EINVAL for one
  // that is no regular file), its reason in words, and the lock file's path.
  int error() const { return error_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string reason_;
  int fd_ = -1;
  bool busy_ = false;
  int error_ = 0;
};

}  // namespace hx::common
