// Starting the worker detached, in a session of its own, through one shell line; and testing
// recorded process ids.
#include "hx_common/worker_start.h"

#include <signal.h>

#include <climits>
#include <cmath>

#include "base/process.h"
#include "base/python_int.h"
#include "base/shell_quote.h"
#include "hx_common/job_store.h"
#include "hx_common/paths.h"

namespace hx::common {

std::string worker_line(const std::string& jid, const std::string& action) {
  std::string dir = job_dir(jid);
  return "cd " + shell_quote(PANEL) + " && nohup setsid " + shell_quote(PY) + " " + shell_quote(PLUGIN) +
         "/worker.py " + shell_quote(jid) + " " + shell_quote(action) + " >> " + shell_quote(dir) +
         "/worker.out 2>&1 &";
}

void spawn_worker(const std::string& jid, const std::string& action) {
  StartOptions options;
  options.stdout_pipe = false;
  options.stderr_pipe = false;
  // The shell backgrounds the line and exits at once; it is reaped here, so that the caller (in
  // aaPanel, the panel's long-lived process) keeps no zombie. The worker is the shell's orphan.
  runner().start(worker_line(jid, action), options)->wait();
}

bool pid_alive(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0;
}

bool pid_alive(const json& pid) {
  if (pid.is_number_integer() || pid.is_number_unsigned()) {
    if (pid.is_number_unsigned() && pid.get<unsigned long long>() > LLONG_MAX) return false;
    return pid_alive(pid.get<long long>());
  }
  if (pid.is_number_float()) {
    double value = pid.get<double>();
    return std::isfinite(value) && std::fabs(value) < 1e18 && pid_alive(static_cast<long long>(std::trunc(value)));
  }
  if (pid.is_boolean()) return pid_alive(pid.get<bool>() ? 1LL : 0LL);
  if (pid.is_string()) {
    std::optional<long long> value = pystr::read_int_in_range(pid.get_ref<const std::string&>());
    return value && pid_alive(*value);
  }
  return false;
}

}  // namespace hx::common
