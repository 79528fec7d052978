// The account download. pkgacct writes into a directory made for this job's attempt alone, so
// an archive left by another download is never taken for this one. The directory is removed
// again once the archive is here, or when packaging failed; a copy that was cut short (a limit,
// a lost connection, a killed worker) leaves it, marked complete, so that the job's next attempt
// copies only the rest of the same archive into the partial file that rsync kept. Once the
// archive is here the download is done: a clean-up that fails or outlasts its time only leaves
// a warning in the job log.
#include "hx_cpanel/fetch_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/python_text.h"
#include "base/random.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_common/job_log.h"

namespace hx::cpanel {
namespace {

constexpr int kPackageTimeout = 7200;
constexpr int kLookTimeout = 60;
// A download ends: a day at most, and rsync's own idle limit long before for a stalled source.
constexpr int kDownloadTimeout = 86400;
constexpr int kCleanupTimeout = 60;
constexpr size_t kMessageChars = 500;

// A cPanel account name begins with a letter, so it can never read as an option of pkgacct.
const Regex& account_name() {
  static const Regex pattern("[a-z][a-z0-9_-]*");
  return pattern;
}

// rsync's codes of a copy that was cut short rather than refused: the connection or the stream
// broke (12), a signal stopped it (20), it moved nothing for its idle limit (30, 35), ssh failed
// (255). A later attempt goes on from what arrived.
bool cut_short(int code) { return code == 12 || code == 20 || code == 30 || code == 35 || code == 255; }

// The job's id names its directories on the source, so it must be one that needs no quoting.
const Regex& job_id() {
  static const Regex pattern("[A-Za-z0-9-]+");
  return pattern;
}

// The last `count` characters of a text.
std::string last_chars(const std::string& text, size_t count) {
  size_t start = text.size();
  size_t chars = 0;
  while (start > 0 && chars < count) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++chars;
  }
  return text.substr(start);
}

void clean_up(const std::string& jid, AccountSource& remote, const std::string& work) {
  std::string failure;
  try {
    CommandResult result =
        remote.run("rm -rf " + work + "; rmdir " + FETCH_ROOT + " 2>/dev/null; true", kCleanupTimeout);
    if (result.code != 0) failure = pystr::strip(result.err);
  } catch (const std::exception& error) {
    if (!remote.recoverable(error)) throw;
    failure = remote.error_text(error);
  }
  if (!failure.empty()) common::log_one_line(jid, "Could not remove " + work + " on the source: " + failure, "warn");
}

// The source decides what its archive is: a link, however it got here, would have the scan unpack
// whatever file of this server it names, and a FIFO or device would hang or feed the unpacking.
// A copy that succeeded and left nothing skipped what the source sent as no regular file (rsync
// leaves links and special files out); that too is said here rather than by the unpacking.
void check_download(const std::string& local) {
  int fd = open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat info;
  bool regular = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (fd >= 0) close(fd);
  if (regular) return;
  struct stat entry;
  if (lstat(local.c_str(), &entry) == 0 && !S_ISDIR(entry.st_mode)) unlink(local.c_str());
  throw RuntimeError("download failed: the archive that the source sent is not a regular file");
}

// The directory of an earlier attempt of this job whose archive pkgacct completed, if any.
std::string packaged_before(AccountSource& remote, const std::string& attempts, const std::string& user) {
  CommandResult found = remote.run("for d in " + attempts + "*; do [ -f \"$d/packaged\" ] && [ -f \"$d/cpmove-" +
                                       user + ".tar.gz\" ] && printf '%s\\n' \"$d\"; done; true",
                                   kLookTimeout);
  static const Regex attempt(R"([0-9a-f]{16})");
  for (const std::string& line : pystr::splitlines(found.out))
    if (starts_with(line, attempts) && attempt.full_match(line.substr(attempts.size()))) return line;
  return "";
}

}  // namespace

std::string fetch_account(const std::string& jid, AccountSource& remote, const std::string& user,
                          const std::string& dest_dir) {
  if (!account_name().full_match(user)) throw ValueError("bad account name");
  if (!job_id().full_match(jid)) throw ValueError("bad job id");
  std::string attempts = std::string(FETCH_ROOT) + "/" + user + "." + jid + ".";
  std::string work = packaged_before(remote, attempts, user);
  if (!work.empty()) {
    common::log_one_line(jid, "The account that an earlier attempt packaged is still on " + remote.host() +
                                  ": downloading the rest of it...", "info");
  } else {
    common::log_one_line(jid, "Packaging cPanel account " + user + " on " + remote.host() + " (pkgacct)...", "info");
    // Made with mkdir, which fails on anything already there: the directory is this attempt's
    // own. The earlier attempts' directories go first, with whatever they left.
    work = attempts + random_hex(16);
    std::string archive = work + "/cpmove-" + user + ".tar.gz";
    CommandResult packaged;
    try {
      packaged = remote.run("rm -rf " + attempts + "*; mkdir -p " + std::string(FETCH_ROOT) + " && mkdir -m 700 " +
                                work + " && /scripts/pkgacct " + user + " " + work + " > " + work + "/pkgacct-" +
                                user + ".log 2>&1; ls " + archive + " && touch " + work + "/packaged",
                            kPackageTimeout);
    } catch (const std::exception& error) {
      if (remote.recoverable(error)) clean_up(jid, remote, work);
      throw;
    }
    if (packaged.code != 0) {
      clean_up(jid, remote, work);
      std::string text = packaged.err.empty() ? packaged.out : packaged.err;
      throw RuntimeError("pkgacct failed: " + last_chars(pystr::strip(text), kMessageChars));
    }
    common::log_one_line(jid, "Downloading archive...", "info");
  }

  // A copy cut short, by its limit or by the end of its worker, leaves the package on the source
  // and the partial file here (--partial) for the next attempt.
  auto kept = [&] {
    common::log_one_line(jid, "The download was cut short; the packaged account stays on the source, and scanning "
                              "again downloads the rest of it", "warn");
  };
  CommandResult copied;
  try {
    copied = remote.rsync_from(work + "/cpmove-" + user + ".tar.gz", dest_dir + "/", kDownloadTimeout);
  } catch (const std::exception& error) {
    if (remote.recoverable(error)) kept();
    throw;
  }
  if (copied.code != 0 && cut_short(copied.code)) {
    kept();
    throw RuntimeError("download failed: " + last_chars(pystr::strip(copied.err), kMessageChars));
  }
  clean_up(jid, remote, work);
  if (copied.code != 0)
    throw RuntimeError("download failed: " + last_chars(pystr::strip(copied.err), kMessageChars));
  std::string local = dest_dir + "/cpmove-" + user + ".tar.gz";
  check_download(local);
  return local;
}

}  // namespace hx::cpanel
