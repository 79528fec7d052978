// Unpacking a cpmove archive: decompressed once, each member judged by its header on the way to tar.
// The decoder is ISA-L's igzip where it is installed (about twice gzip's speed), else gzip;
// igzip's unpack is kept only where gzip's would be the same, else the archive is unpacked again
// with gzip, so that every answer, a damaged archive's message too, is gzip's.
#include "hx_cpanel/extract.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/idle_limit.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/text.h"
#include "base/tree_clean.h"
#include "base/tree_remove.h"
#include "base/tree_walk.h"
#include "hx_common/job_log.h"
#include "hx_common/runner.h"
#include "hx_cpanel/tar_filter.h"
#include "hx_maildns/archive_paths.h"

namespace hx::cpanel {
namespace {

constexpr size_t kMaxPending = 4 << 20;  // bytes held for tar before gzip is read again

std::string tar_error(const std::string& err) {
  std::string message = strip(err);
  if (message.size() > 500) message = message.substr(message.size() - 500);
  return "tar failed: " + message;
}

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void set_nonblocking(int fd) {
  if (fd < 0) return;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups per megabyte; the default is kept when refused
}

// One read of `fd` into `buffer` (at most the buffer, so that a fast writer cannot fill memory
// between two polls): the bytes read, 0 at its end, -1 when nothing is there yet.
ssize_t read_some(int fd, std::vector<char>& buffer) {
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  }
}

// Appends one read of `fd` to `out`; false at its end.
bool drain(int fd, std::string& out, std::vector<char>& buffer) {
  ssize_t n = read_some(fd, buffer);
  if (n > 0) out.append(buffer.data(), static_cast<size_t>(n));
  return n != 0;
}

// Only the end of an error output is reported; a chatty child must not fill memory.
void keep_tail(std::string& text) {
  if (text.size() > (1 << 16)) text.erase(0, text.size() - (1 << 15));
}

// The bytes bound for tar. What the filter passes of one read goes to tar's pipe in one writev,
// straight from the read buffer, and only what the pipe has no room for is copied and held.
class TarInput {
 public:
  explicit TarInput(const std::vector<char>& buffer) : buffer_(buffer) {}

  // A piece the filter passes: one of the read buffer is kept as a view, anything else (a header
  // the filter made up of several reads, held metadata) as a copy.
  void take(std::string_view data) {
    if (data.empty()) return;
    const char* start = buffer_.data();
    if (data.data() >= start && data.data() + data.size() <= start + buffer_.size()) {
      pieces_.push_back({false, static_cast<size_t>(data.data() - start), data.size()});
    } else {
      pieces_.push_back({true, copied_.size(), data.size()});
      copied_.append(data);
    }
  }

  // The pieces of the last read, written to `fd` (-1: none) when nothing is held before them;
  // what is not written is held. A failed write is left to write_held to meet again.
  void send(int fd) {
    size_t written = 0;
    if (!held() && fd >= 0 && !pieces_.empty()) {
      held_.clear();
      sent_ = 0;
      std::vector<iovec> vectors;
      for (const Piece& piece : pieces_) {
        if (vectors.size() == IOV_MAX) break;
        vectors.push_back({const_cast<char*>(data(piece)), piece.size});
      }
      ssize_t n = writev(fd, vectors.data(), static_cast<int>(vectors.size()));
      if (n > 0) written = static_cast<size_t>(n);
    }
    for (const Piece& piece : pieces_) {
      size_t skip = std::min(written, piece.size);
      written -= skip;
      held_.append(data(piece) + skip, piece.size - skip);
    }
    pieces_.clear();
    copied_.clear();
  }

  bool held() const { return sent_ < held_.size(); }
  size_t held_bytes() const { return held_.size() - sent_; }

  // One write of what is held, as write() answers.
  ssize_t write_held(int fd) {
    ssize_t n = write(fd, held_.data() + sent_, held_.size() - sent_);
    if (n > 0) sent_ += static_cast<size_t>(n);
    if (sent_ == held_.size()) {
      held_.clear();
      sent_ = 0;
    } else if (sent_ > (1 << 20)) {
      held_.erase(0, sent_);
      sent_ = 0;
    }
    return n;
  }

 private:
  struct Piece {
    bool copied;
    size_t offset;  // in copied_ or in the buffer
    size_t size;
  };
  const char* data(const Piece& piece) const {
    return (piece.copied ? copied_.data() : buffer_.data()) + piece.offset;
  }

  const std::vector<char>& buffer_;
  std::vector<Piece> pieces_;
  std::string copied_;
  std::string held_;
  size_t sent_ = 0;
};

// The idle limit passed: not the archive's fault, so no other decoder is tried.
class UnpackStalled : public Error {
 public:
  using Error::Error;
};

struct Unpacked {
  int gzip_code = 0;  // the decoder's
  unsigned long long decoded = 0;  // bytes the decoder gave
  int tar_code = 0;
  std::string err;
  std::vector<RefusedMember> refused;  // the first ones, named in the job log
  size_t refused_count = 0;
};

// The archive, opened once and read by gzip through that descriptor, so that what was checked
// is what is unpacked. The page offers links to archives, so a link is followed here; the
// download makes sure that what it fetched is no link.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& archive) {
    fd_ = open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Worded as gzip words it, which opened the archive itself before.
    if (fd_ < 0) throw Error(tar_error("gzip: " + archive + ": " + std::strerror(errno)));
    struct stat info;
    if (fstat(fd_, &info) != 0) {
      int saved = errno;
      close(fd_);
      throw OSError(saved, archive);
    }
    if (!S_ISREG(info.st_mode)) {
      close(fd_);
      throw Error("The archive " + archive + " is not a regular file.");
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~ArchiveFile() { close(fd_); }
  // Bytes at `offset`, as many as there are up to `size`.
  std::string bytes_at(off_t offset, size_t size) const {
    std::string data(size, '\0');
    ssize_t n = pread(fd_, data.data(), size, offset);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
  }
  off_t size() const {
    struct stat info;
    return fstat(fd_, &info) == 0 ? info.st_size : 0;
  }
  // Back to the start, for a decoder that reads the archive again.
  void rewind() const {
    if (lseek(fd_, 0, SEEK_SET) != 0) raise_errno("lseek");
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// gzip -dc | filter | tar -x: the archive is decompressed once, and every member is judged by
// its header before tar sees it. The children are started and reaped through the host.
Unpacked unpack(const std::string& archive, int archive_fd, const std::string& work, const std::string& decoder) {
  std::vector<std::string> gzip_argv = {decoder, "-dc"};
  std::vector<std::string> tar_argv = {"tar", "-xf", "-", "-C", work, "--no-same-owner", "--no-same-permissions"};
  StartOptions gzip_options;
  gzip_options.stdin_fd = archive_fd;
  std::unique_ptr<Process> gzip = runner().start(gzip_argv, gzip_options);
  StartOptions tar_options;
  tar_options.stdin_pipe = true;
  tar_options.stdout_pipe = false;
  std::unique_ptr<Process> tar;
  try {
    tar = runner().start(tar_argv, tar_options);
  } catch (...) {
    gzip->kill();
    gzip->wait();
    throw;
  }
  auto stop = [&] {
    gzip->kill();
    tar->kill();
    gzip->wait();
    tar->wait();
  };

  int out = gzip->stdout_fd(), gzip_err = gzip->stderr_fd(), in = tar->stdin_fd(), tar_err = tar->stderr_fd();
  for (int fd : {out, gzip_err, in, tar_err}) set_nonblocking(fd);
  std::string gzip_text, tar_text;
  unsigned long long decoded = 0;
  bool out_open = true, gzip_err_open = true, tar_err_open = true, in_open = true;
  std::vector<char> buffer(1 << 18);
  TarInput to_tar(buffer);
  TarFilter filter([&](std::string_view data) { to_tar.take(data); });
  // Member data moves from gzip's pipe to tar's with splice(), without passing through here.
  bool can_splice = true, wait_for_tar = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<long>(kTarTimeout));
  // A gzip or tar that hangs (a stalled disk or mount) ends long before the overall limit: the
  // stream is given up once no byte has moved for the idle limit.
  const int idle = idle_limit();
  auto moved_at = std::chrono::steady_clock::now();

  try {
    while (out_open || gzip_err_open || tar_err_open || in_open) {
      if (!out_open && in_open && !to_tar.held()) {
        tar->close_stdin();
        in_open = false;
        continue;
      }
      std::vector<pollfd> fds;
      auto watch = [&](int fd, short events) { fds.push_back({fd, events, 0}); };
      bool splicing = can_splice && out_open && in_open && !to_tar.held() && filter.passthrough_left() > 0;
      if (splicing)
        watch(wait_for_tar ? in : out, wait_for_tar ? POLLOUT : POLLIN);
      else if (out_open && to_tar.held_bytes() < kMaxPending)
        watch(out, POLLIN);
      if (gzip_err_open) watch(gzip_err, POLLIN);
      if (tar_err_open) watch(tar_err, POLLIN);
      if (!splicing && in_open && to_tar.held()) watch(in, POLLOUT);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        stop();
        throw TimeoutError(decoder + " -dc -- " + archive + " | tar -xf - -C " + work, tar_argv, false, kTarTimeout);
      }
      // Both are stopped on the way out, as on any failure here.
      if (std::chrono::steady_clock::now() - moved_at >= std::chrono::seconds(idle))
        throw UnpackStalled("unpacking stopped: gzip and tar moved no data for " + std::to_string(idle) + " seconds");
      int ready = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) raise_errno("poll");
      for (const pollfd& p : fds) {
        if (!p.revents) continue;
        if (splicing && (p.fd == out || p.fd == in)) {
          size_t want = static_cast<size_t>(std::min<unsigned long long>(filter.passthrough_left(), 1 << 20));
          ssize_t n = splice(out, nullptr, in, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (n > 0) {
            filter.passed(n);
            decoded += n;
            wait_for_tar = false;
            moved_at = std::chrono::steady_clock::now();
          } else if (n == 0) {
            out_open = false;  // gzip ended inside a member
          } else if (errno == EAGAIN) {
            wait_for_tar = p.fd == out;  // data to move, but tar's pipe is full
          } else if (errno == EINVAL || errno == ENOSYS) {
            can_splice = false;
          } else if (errno != EINTR) {
            in_open = false;
            gzip->kill();
            out_open = false;
          }
          continue;
        }
        if (p.fd == out) {
          ssize_t n = read_some(out, buffer);
          out_open = n != 0;
          if (n > 0) {
            moved_at = std::chrono::steady_clock::now();
            decoded += n;
            filter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
            to_tar.send(in_open ? in : -1);
          }
        } else if (p.fd == gzip_err) {
          gzip_err_open = drain(gzip_err, gzip_text, buffer);
          keep_tail(gzip_text);
        } else if (p.fd == tar_err) {
          tar_err_open = drain(tar_err, tar_text, buffer);
          keep_tail(tar_text);
        } else if (p.fd == in) {
          ssize_t n = to_tar.write_held(in);
          if (n > 0) moved_at = std::chrono::steady_clock::now();
          if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // tar has stopped reading: it failed, and says why on its error output.
            in_open = false;
            if (out_open) gzip->kill();
            out_open = false;
          }
        }
      }
    }
  } catch (const TimeoutError&) {
    throw;
  } catch (...) {
    stop();
    throw;
  }
  Unpacked result;
  result.gzip_code = gzip->wait();
  result.tar_code = tar->wait();
  // A whole gzip stream may hold a tar stream cut short, which tar takes as whole when the cut is
  // at a header or in metadata held here (tar itself fails one cut inside a member's data).
  if (result.gzip_code == 0 && result.tar_code == 0) filter.finish();
  result.decoded = decoded;
  result.err = gzip_text + tar_text;
  result.refused = filter.refused();
  result.refused_count = filter.refused_count();
  return result;
}

// A new folder of the extract's own in `work`, so that nothing of an earlier download or extract
// is taken for part of this archive.
std::string new_folder(const std::string& work) {
  std::string prefix = !work.empty() && work.back() == '/' ? work : work + "/";
  std::string path = prefix + "unpacked-XXXXXX";
  if (!mkdtemp(path.data())) raise_errno(prefix);
  return path;
}

// tar unpacks no special file that the filter saw, but the filter could be wrong: whatever is
// not a file, a folder or a link goes after tar, and no set-id bit stays.
void remove_special_files(const std::string& jid, const std::string& folder) {
  TreeCleaning cleaning = clean_tree(folder);
  for (const TreeCleaning::Removed& entry : cleaning.removed)
    common::log_one_line(
        jid, "Removed after unpacking: " + python_repr(decode_replace(entry.path)) + " was " + entry.kind, "warn");
  long long further = cleaning.removed_count - static_cast<long long>(cleaning.removed.size());
  if (further > 0)
    common::log_one_line(jid, "Removed after unpacking: " + std::to_string(further) + " further special files", "warn");
  // The walks after tar go no deeper; the removal that follows goes all the way.
  if (cleaning.too_deep)
    throw Error("Archive refused: it unpacks to folders more than " + std::to_string(kTreeDepthLimit) + " levels deep.");
  if (cleaning.failures) throw Error("Could not clear the unpacked archive of special files: " + cleaning.first_error);
}

// What tar unpacked into `folder`, cleaned and checked, and the account found in it.
std::string clean_and_find(const std::string& jid, const std::string& folder, const Unpacked& unpacked,
                           std::exception_ptr failure) {
  remove_special_files(jid, folder);
  if (failure) std::rethrow_exception(failure);
  if (unpacked.gzip_code != 0 || unpacked.tar_code != 0) throw Error(tar_error(unpacked.err));
  for (const RefusedMember& member : unpacked.refused)
    common::log_one_line(
        jid, "Not unpacked: member " + python_repr(decode_replace(member.name)) + " is " + member.reason, "warn");
  if (unpacked.refused_count > unpacked.refused.size())
    common::log_one_line(jid, "Not unpacked: " + std::to_string(unpacked.refused_count - unpacked.refused.size()) +
                                  " further members of the same kinds", "warn");

  std::vector<std::string> names = list_dir(folder);
  std::sort(names.begin(), names.end());  // bytes of UTF-8 sort in code-point order
  for (const std::string& name : names)
    if (maildns::path_is_dir(folder + "/" + name + "/cp")) return folder + "/" + name;
  throw Error("This does not look like a cPanel backup (no cp/ folder).");
}

// A failed extract leaves nothing unpacked behind, or says what it could not remove.
[[noreturn]] void remove_and_rethrow(const std::string& folder) {
  try {
    throw;
  } catch (const std::exception& error) {
    TreeRemoval removal = remove_tree(folder);
    if (removal.failures)
      throw Error(std::string(error.what()) + " (and what was unpacked could not all be removed: " +
                  removal.first_error + ")");
    throw;
  } catch (...) {
    TreeRemoval removal = remove_tree(folder);
    if (removal.failures) throw Error("What was unpacked could not all be removed: " + removal.first_error);
    throw;
  }
}

// An executable file `name` in a directory of PATH, as the child guard would run it.
bool installed(const std::string& name) {
  const char* path = getenv("PATH");
  for (const std::string& dir : pystr::split_at(path ? path : "/bin:/usr/bin", ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// gzip refuses a first member with flag bits that it does not know; igzip reads past them.
bool header_as_gzip_reads(const ArchiveFile& file) {
  std::string header = file.bytes_at(0, 4);
  return header.size() == 4 && header[0] == '\x1f' && header[1] == '\x8b' && header[2] == 8 &&
         (static_cast<unsigned char>(header[3]) & 0xE0) == 0;
}

// igzip takes trailing bytes after the last member silently, which gzip reports and fails on:
// the archive's last four bytes, the length of its last member, must be all that was decoded.
// An archive of several members, or padded, is left to gzip.
bool trailer_matches(const ArchiveFile& file, unsigned long long decoded) {
  off_t size = file.size();
  if (size < 18) return false;
  std::string trailer = file.bytes_at(size - 4, 4);
  if (trailer.size() != 4) return false;
  unsigned long long length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(trailer[i]);
  return length == (decoded & 0xFFFFFFFFULL);
}

// The account unpacked with igzip, or nothing when gzip must do it again: igzip failed (its
// messages and where it stops on damaged data are its own; the filter may have refused what it
// gave before it failed), could not start, or gzip would have failed.
std::optional<std::string> extract_with_igzip(const std::string& jid, const std::string& archive,
                                              const ArchiveFile& file, const std::string& work) {
  std::string folder = new_folder(work);
  Unpacked unpacked;
  bool again = false;
  try {
    unpacked = unpack(archive, file.fd(), folder, "igzip");
  } catch (const UnpackStalled&) {
    remove_and_rethrow(folder);
  } catch (const Error&) {
    again = true;
  } catch (const OSError&) {
    again = true;
  } catch (...) {
    remove_and_rethrow(folder);
  }
  if (!again && unpacked.gzip_code == 0 && unpacked.tar_code == 0 && trailer_matches(file, unpacked.decoded)) {
    try {
      return clean_and_find(jid, folder, unpacked, nullptr);
    } catch (...) {
      remove_and_rethrow(folder);
    }
  }
  TreeRemoval removal = remove_tree(folder);
  if (removal.failures) throw Error("What was unpacked could not all be removed: " + removal.first_error);
  file.rewind();
  return std::nullopt;
}

std::string extract_with_gzip(const std::string& jid, const std::string& archive, const ArchiveFile& file,
                              const std::string& work) {
  std::string folder = new_folder(work);
  try {
    Unpacked unpacked;
    std::exception_ptr failure;
    try {
      unpacked = unpack(archive, file.fd(), folder, "gzip");
    } catch (...) {
      failure = std::current_exception();
    }
    return clean_and_find(jid, folder, unpacked, failure);
  } catch (...) {
    remove_and_rethrow(folder);
  }
}

}  // namespace

std::string extract(const std::string& jid, const std::string& archive, const std::string& work) {
  common::log_one_line(jid, "Extracting " + last_component(archive) + " ...", "info");
  ArchiveFile file(archive);
  if (installed("igzip") && header_as_gzip_reads(file))
    if (std::optional<std::string> root = extract_with_igzip(jid, archive, file, work)) return *root;
  return extract_with_gzip(jid, archive, file, work);
}

}  // namespace hx::cpanel
