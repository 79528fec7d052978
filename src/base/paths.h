// aaPanel's fixed layout as the plug-in uses it, and the files of a job's directory that more
// than the job store must know; there is no configuration file.
#pragma once

#include <string>

namespace hx {

inline const std::string PANEL = "/www/server/panel";
inline const std::string PLUGIN = PANEL + "/plugin/harbex";
inline const std::string PY = PANEL + "/pyenv/bin/python3";
inline const std::string WORK = "/www/backup/harbex";
inline const std::string JOBS = WORK + "/jobs";
inline const std::string UPLOADS = WORK + "/uploads";
inline const std::string KEY = PLUGIN + "/data/id_ed25519";

// The file in a job's directory on which the job's worker holds an exclusive flock for its whole
// life. A recorded pid can be reused by any process after a crash or a reboot; a lock dies with
// the process that holds it.
inline const char* const WORKER_LOCK = "/worker.lock";

// The file in a job's directory (owner-only) that keeps every new password the job's imports
// set, each login's newest, until the job is deleted; each report lists them all.
inline const char* const NEW_PASSWORDS = "/passwords.json";

}  // namespace hx
