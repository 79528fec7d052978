// Remote: SSH and rsync access to a source server, by the plug-in's key or by password.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "base/process.h"
#include "hx_common/site_user.h"

namespace hx::common {

// rsync's options for every copy of files from a source, remote or local: the files and folders
// with their modes and times, but no owner or group of the source, no device or special file,
// no setuid or setgid bit, even for the moment until a clean-up pass runs, and nothing that
// others may write: the copy is its receiver's alone, then root's, until it is given to its owner.
// Runs of zeros are not written (--sparse), so that a sparse file takes no more room here than
// there.
extern const std::vector<std::string> COPY_OPTIONS;

// The file in the plug-in's data folder where an administrator confirms, by writing its version
// there, that the distribution's rsync older than RSYNC_NEEDED holds the fixes backported.
extern const std::string RSYNC_CONFIRMED;
extern const std::string RSYNC_NEEDED;

// Refuses, with an administrator's message that names the version found and the one needed, a
// copy from a source with this server's rsync older than RSYNC_NEEDED, unless its version is the
// one written in RSYNC_CONFIRMED.
void require_fixed_rsync();

// rsync's exit code when its own idle time-out ended the copy.
constexpr int kRsyncIdle = 30;

// Whether a copy from a source ended because nothing arrived for the idle limit, in whatever
// phase: rsync's own time-out or the relay's (copy_relay.h).
bool source_stopped(const CommandResult& copied);
// The words that a copy's failure gives then.
std::string source_stopped_message();

// One SSH login (host, port, user, password). Every operation starts one child process and logs
// in anew; nothing stays open and nothing is written to disk. Password mode runs the child under
// `sshpass -e`, so the password travels in SSHPASS and never in an argument.
class Remote {
 public:
  // Raises Error("Invalid host") for a host that check_host refuses and Error("Invalid user
  // name") for a user that check_user refuses. An empty user stands for
  // "root"; the port is stored as given (port_of maps the values that mean "default").
  explicit Remote(const std::string& host, long long port = 22, const std::string& user = "root",
                  const std::string& password = "");

  // Built from a job's parameters: "host" (missing: "Invalid host"), "port" (missing, null, ""
  // or 0: 22; a number, or decimal text with blanks around it, else ValueError), "user"
  // (missing, null or "": "root") and "password" (missing or null: "").
  static Remote from_params(const json& params);

  // Refuses, with Error("Invalid host"), a host that is not letters, digits, ".", "-", ":" and
  // "_" only, or that begins with "-".
  static void check_host(const std::string& host);

  // A user name of letters, digits, "_", "." and "-", not beginning with "." or "-", at most 32
  // characters.
  static bool valid_user(const std::string& user);
  // Refuses, with Error("Invalid user name"), a user name that valid_user refuses.
  static void check_user(const std::string& user);

  // A port value as the constructor takes it from outside: 22 for null, "" and 0; otherwise the
  // integer that Python's int() makes of it (ValueError for other text).
  static long long port_of(const json& port);

  const std::string& host() const { return host_; }
  long long port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  bool password_mode() const { return !password_.empty(); }

  // The ssh options of the current mode, in order.
  std::vector<std::string> ssh_opts() const;
  // Password mode: {"SSHPASS", password}; key mode: nothing.
  Env env() const;
  // Password mode: "sshpass", "-e"; key mode: nothing.
  std::vector<std::string> prefix() const;
  // user "@" host.
  std::string target() const;

  // The argument vector that runs `cmd` on the source through ssh.
  std::vector<std::string> ssh_argv(const std::string& cmd) const;
  // The argument vector of an rsync copy from `src` on the source to `dst` here; the copy fails
  // (rsync's code 30) once the source sends nothing for the idle limit. Without `links`, symbolic
  // links on the source are left out. With `as_user`, the far rsync runs with that user's rights
  // from within the folder `src` and copies what it holds (as_site_user), and the copy is received
  // by the unprivileged receiver (base/copy_receiver.h) into the fresh folder `dst`, keeping the
  // hard links within it. With `budget`, the copy may add that many bytes to `dst` and leaves
  // the disk floor free on its file system (base/disk_floor.h), or is ended.
  std::vector<std::string> rsync_argv(const std::string& src, const std::string& dst,
                                      const std::vector<std::string>& excludes, bool links = true,
                                      const SiteUser* as_user = nullptr,
                                      std::optional<unsigned long long> budget = std::nullopt) const;

  // Runs `cmd` on the source and waits: (exit code, stdout, stderr). Raises TimeoutError after
  // killing the child, OSError when ssh or sshpass cannot start. Failures on the far side are
  // not errors: they come back as a non-zero code. On the source the command ends at its own
  // limit too (limited), so that nothing of it runs on there once this side is gone.
  CommandResult run(const std::string& cmd, std::optional<double> timeout = 600) const;

  // How much longer than this side's time-out the source's own limit of a command lasts: this
  // side gives up first and reports its time-out.
  static constexpr int kRemoteLimitMargin = 10;
  // The remote command that runs `cmd` with the login shell on the source under `timeout -s KILL` for
  // `seconds` plus kRemoteLimitMargin, which ends the whole group it started there.
  static std::string limited(const std::string& cmd, double seconds);

  // Starts `cmd` on the source and returns at once; the caller pumps the descriptors and waits.
  // The environment is Remote's own: options.env must be empty (std::invalid_argument otherwise).
  std::unique_ptr<Process> popen(const std::string& cmd, const StartOptions& options = {}) const;

  // Copies `src` (a path on the source, passed as rsync's protected argument) into `dst`
  // (a local path, passed as given); no "/" is added or removed. No time-out by default; the copy
  // ends once nothing has arrived for the idle limit, whatever it waits for. With `as_user`, `src`
  // is a folder read with that user's rights, and what it holds is copied into `dst`, a folder that
  // must not exist yet, in a root-owned parent of mode 0700: the copy is received there by an
  // unprivileged uid of its own, which owns what it wrote until root takes it over. Refuses an rsync here
  // that lacks the receiver's fixes (require_fixed_rsync).
  CommandResult rsync_from(const std::string& src, const std::string& dst,
                           const std::vector<std::string>& excludes = {},
                           std::optional<double> timeout = std::nullopt, bool links = true,
                           const SiteUser* as_user = nullptr,
                           std::optional<unsigned long long> budget = std::nullopt) const;

 private:
  std::string host_;
  long long port_;
  std::string user_;
  std::string password_;
};

}  // namespace hx::common
