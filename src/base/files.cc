// File system helpers over the POSIX calls.
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/random.h"

namespace hx {

// Reads in chunks of up to 64 KiB. Each read asks at most for what remains below `limit`, so the
// result never passes it; a read of zero bytes ends at end of file.
std::optional<std::string> read_open_file(int fd, size_t limit) {
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

// A failure to open and a failure to read both give nothing; the descriptor is closed in either
// case.
std::optional<std::string> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> data = read_open_file(fd);
  close(fd);
  return data;
}

namespace {

// A regular file reaches here only for its size, so it gets EFBIG with the limit in MB (64 MiB
// shows as "64"). A directory gets EISDIR, and anything else gets EINVAL.
[[noreturn]] void skip(const struct stat& st, const std::string& shown, size_t limit) {
  if (S_ISREG(st.st_mode))
    throw SkippedFile(EFBIG, "larger than " + std::to_string(limit >> 20) + " MB", shown);
  throw SkippedFile(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "not a regular file", shown);
}

}  // namespace

namespace {

// read_regular_file, or with `cut` its first `limit` bytes whatever its size.
std::string read_regular(const std::string& path, const std::string& shown, size_t limit, bool cut) {
  struct stat st;
  // With `cut`, the size is not checked here; the read itself stops at `limit`.
  if (lstat(path.c_str(), &st) != 0) raise_errno(shown);
  if (!S_ISREG(st.st_mode) || (!cut && static_cast<unsigned long long>(st.st_size) > limit)) skip(st, shown, limit);
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) raise_errno(shown);
  // Tested again on the descriptor because the entry may have been replaced between lstat and
  // open; errno is saved before close.
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    throw OSError(saved, shown);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    skip(st, shown, limit);
  }
  // One byte past the limit tells a file that grew since it was measured.
  std::optional<std::string> data = read_open_file(fd, cut ? limit : limit + 1);
  // Saved before close, so that a read error keeps its own number.
  int saved = errno;
  close(fd);
  if (!data) throw OSError(saved, shown);
  // With limit 10 and a file that grew to 12, the read stops at 11, and the file is skipped as
  // larger. With `cut`, the read asks only for `limit` and never gets here.
  if (data->size() > limit) {
    st.st_size = static_cast<off_t>(data->size());
    skip(st, shown, limit);
  }
  return *data;
}

}  // namespace

std::string read_regular_file(const std::string& path, const std::string& shown, size_t limit) {
  return read_regular(path, shown, limit, false);
}

std::string read_regular_head(const std::string& path, const std::string& shown, size_t limit) {
  return read_regular(path, shown, limit, true);
}

std::string path_below(const std::string& root, const std::string& path) {
  // Root "/a" strips "/a/b" to "b" but leaves "/ab" whole, because the next character must be '/'.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return path;
}

std::string skipped_file_warning(const std::string& root, const SkippedFile& skipped) {
  // A SkippedFile without a filename gives an empty path before the colon.
  return path_below(root, skipped.filename().value_or("")) + ": " + skipped.what() + ", skipped";
}

void write_all(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(name);
    }
    // A partial write leaves the rest for the next call.
    data.remove_prefix(n);
  }
}

void replace_file(const std::string& path, std::string_view content, const Replacement& how) {
  std::string temporary = path + how.suffix + (how.unique ? "." + random_hex(16) : "");
  // A fixed-name leftover must go because the O_EXCL open below would fail on it; a unique name is
  // never met.
  if (!how.unique && unlink(temporary.c_str()) != 0 && errno != ENOENT) raise_errno(temporary);
  struct stat old;
  // The owner is kept only when lstat succeeds and finds a regular file. A link or a missing path
  // gets `how.mode`.
  bool keep = how.keep_owner && lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                keep ? (old.st_mode & 07777) : how.mode);
  if (fd < 0) raise_errno(temporary);
  // The temporary file goes with the failure, which keeps its own errno.
  auto discard = [&](const std::string& name) {
    int number = errno;
    unlink(temporary.c_str());
    errno = number;
    raise_errno(name);
  };
  try {
    write_all(fd, content, temporary);
    if (keep && (fchown(fd, old.st_uid, old.st_gid) != 0 || fchmod(fd, old.st_mode & 07777) != 0))
      raise_errno(temporary);
    // The content reaches the disk before the rename makes the name point to it.
    if (fsync(fd) != 0) raise_errno(temporary);
  } catch (...) {
    close(fd);
    unlink(temporary.c_str());
    throw;
  }
  // The close and rename failures still remove the temporary file; `discard` keeps their errno
  // across the unlink.
  if (close(fd) != 0) discard(temporary);
  // The rename stays within one folder, so `path` shows either the old file or the new one.
  if (rename(temporary.c_str(), path.c_str()) != 0) discard(path);
}

void make_dir(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) != 0) raise_errno(path);
}

// Missing parents get 0777, less the umask. A parent that exists as anything, a link included, is
// left for mkdir to judge.
void make_dirs(const std::string& path, unsigned mode) {
  if (is_dir(path)) return;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (!exists(parent)) make_dirs(parent, 0777);
  }
  // EEXIST is accepted when a directory now stands there, made by another process in the meantime.
  if (mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && is_dir(path))) raise_errno(path);
}

bool is_dir(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory counts; exists uses lstat, so a dangling link
  // still exists.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) raise_errno(path);
  std::vector<std::string> names;
  // Names come in the order readdir gives them, unsorted.
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace hx
