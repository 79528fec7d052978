// The job log. There are no locks: each message is one write on a descriptor opened for
// appending, so lines of concurrent writers interleave whole.
#include "hx_common/job_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "hx_common/job_store.h"

namespace hx::common {
namespace {

std::string prefix_of(const std::string& level) {
  if (level == "ok") return "OK    ";
  if (level == "warn") return "WARN  ";
  if (level == "err") return "ERROR ";
  return "";
}

}  // namespace

std::string log_line(const std::string& text, const std::string& level) {
  return "[" + local_time("%H:%M:%S") + "] " + prefix_of(level) + text + "\n";
}

void log(const std::string& jid, const std::string& text, const std::string& level) {
  std::string line = log_line(text, level);
  std::string path = job_dir(jid) + "/job.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) raise_errno(path);
  try {
    write_all(fd, line, path);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

std::string tail_log(const std::string& jid, long lines) {
  std::string path = job_dir(jid) + "/job.log";
  if (!exists(path)) return "";
  std::optional<std::string> content = read_file(path);
  if (!content) raise_errno(path);
  std::vector<std::string> all = split_lines_keep_ends(universal_newlines(decode_replace(*content)));
  long size = static_cast<long>(all.size());
  long start;
  if (lines > 0)
    start = std::max(0L, size - lines);
  else if (lines == 0)
    start = 0;
  else
    start = std::min(size, -lines);
  std::string out;
  for (long i = start; i < size; ++i) out += all[i];
  return out;
}

}  // namespace hx::common
