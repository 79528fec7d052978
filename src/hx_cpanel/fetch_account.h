// The download of one cPanel account: packaged on the source with pkgacct, copied here, and
// the source tidied up.
#pragma once

#include <exception>
#include <string>

#include "base/process.h"

namespace hx::cpanel {

// The source server as the download uses it; the bindings put the caller's Remote behind it.
class AccountSource {
 public:
  virtual ~AccountSource() = default;
  virtual std::string host() = 0;
  // Remote.run(cmd, timeout=...): raises on its time-out or when ssh cannot start.
  virtual CommandResult run(const std::string& command, int timeout_seconds) = 0;
  // Remote.rsync_from(src, dst, timeout=..., links=False): no excludes, and a link on the source
  // is not copied.
  virtual CommandResult rsync_from(const std::string& src, const std::string& dst, int timeout_seconds) = 0;
  // The text of an error that run() raised, as the administrator reads it.
  virtual std::string error_text(const std::exception& error) const { return error.what(); }
  // False for an error that must stop everything at once (an interrupt).
  virtual bool recoverable(const std::exception& error) const { return true; }
};

// Where pkgacct writes: one fresh private directory per attempt below it, named by the account,
// the job and a random part.
inline constexpr const char* FETCH_ROOT = "/root/harbex_tmp";

// Packages `user` on the source and copies its archive into dest_dir; returns
// dest_dir + "/cpmove-" + user + ".tar.gz". When an earlier attempt of job `jid` packaged the
// account and its copy was cut short, that archive is copied instead, into what arrived of it.
// Raises ValueError("bad account name" / "bad job id"), or RuntimeError("pkgacct failed: ..." /
// "download failed: ..."), the latter also when what the copy left under the archive's name is
// anything but a regular file (it is removed).
std::string fetch_account(const std::string& jid, AccountSource& remote, const std::string& user,
                          const std::string& dest_dir);

}  // namespace hx::cpanel
