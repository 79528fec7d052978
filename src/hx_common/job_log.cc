// The job log. There are no locks: each message is one write on a descriptor opened for
// appending, so lines of concurrent writers interleave whole.
#include "hx_common/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/control_chars.h"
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

namespace {

int open_log(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) raise_errno(path);
  return fd;
}

}  // namespace

void log(const std::string& jid, const std::string& text, const std::string& level) {
  std::string line = log_line(text, level);
  std::string path = job_dir(jid) + "/job.log";
  int fd = open_log(path);
  try {
    write_all(fd, line, path);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

void log_one_line(const std::string& jid, const std::string& text, const std::string& level) {
  log(jid, escape_controls(text), level);
}

JobLogWriter::~JobLogWriter() {
  if (fd_ >= 0) close(fd_);
}

void JobLogWriter::one_line(const std::string& text, const std::string& level) {
  std::string line = log_line(escape_controls(text), level);
  if (fd_ < 0) {
    path_ = job_dir(jid_) + "/job.log";
    fd_ = open_log(path_);
  }
  write_all(fd_, line, path_);
}

namespace {

// The last `lines` lines of the open log `fd`, read backwards from its end in growing chunks. A
// chunk is cut just after a "\n" byte: no line end or UTF-8 character spans that point, so the
// text from there on splits and decodes exactly as the whole file's end would.
std::string last_lines(int fd, long lines, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) raise_errno(path);
  const off_t size = st.st_size;
  off_t offset = size;
  size_t chunk = 65536;
  std::string tail;
  while (true) {
    off_t start = offset > static_cast<off_t>(chunk) ? offset - static_cast<off_t>(chunk) : 0;
    std::string before(static_cast<size_t>(offset - start), '\0');
    ssize_t n = pread(fd, before.data(), before.size(), start);
    if (n < 0) raise_errno(path);
    before.resize(static_cast<size_t>(n));
    tail.insert(0, before);
    offset = start;
    size_t cut = 0;
    if (offset > 0) {
      size_t newline = tail.find('\n');
      if (newline == std::string::npos) {
        chunk *= 2;
        continue;
      }
      cut = newline + 1;
    }
    std::vector<std::string> all = split_lines_keep_ends(universal_newlines(decode_replace(std::string_view(tail).substr(cut))));
    if (offset == 0 || static_cast<long>(all.size()) >= lines) {
      size_t first = all.size() > static_cast<size_t>(lines) ? all.size() - static_cast<size_t>(lines) : 0;
      std::string out;
      for (size_t i = first; i < all.size(); ++i) out += all[i];
      return out;
    }
    chunk *= 2;
  }
}

}  // namespace

std::string tail_log(const std::string& jid, long lines) {
  std::string path = job_dir(jid) + "/job.log";
  if (!exists(path)) return "";
  if (lines > 0) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_errno(path);
    try {
      std::string out = last_lines(fd, lines, path);
      close(fd);
      return out;
    } catch (...) {
      close(fd);
      throw;
    }
  }
  // Python's slice of the line list for a count that is not positive: 0 keeps every line, -n
  // drops the first n.
  std::optional<std::string> content = read_file(path);
  if (!content) raise_errno(path);
  std::vector<std::string> all = split_lines_keep_ends(universal_newlines(decode_replace(*content)));
  long size = static_cast<long>(all.size());
  long start = lines == 0 ? 0 : std::min(size, -lines);
  std::string out;
  for (long i = start; i < size; ++i) out += all[i];
  return out;
}

}  // namespace hx::common
