// Starting the background worker of one job, and telling whether a recorded process still lives.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::common {

// The shell line that runs the plug-in's launcher for `jid` and `action` in the background,
// under nohup and in a session of its own (setsid), so that the end of the caller's process
// group or session does not end the worker; its output is appended to the job's worker.out.
// Raises "bad job id".
std::string worker_line(const std::string& jid, const std::string& action);

// Starts worker_line with the system shell and waits for that shell only, which exits as soon
// as it has put the worker in the background.
void spawn_worker(const std::string& jid, const std::string& action);

// True when signal 0 can be delivered to process `pid`. Ids below 1 are never alive: signal 0
// to them would test a whole process group.
bool pid_alive(long long pid);
// The same for a recorded id: an integer, or decimal text with blanks around it; anything else
// (null, "", "abc") is not alive.
bool pid_alive(const json& pid);

}  // namespace hx::common
