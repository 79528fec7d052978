// Remote: the argument vectors of ssh and rsync for one login, and the three ways to run them.
#include "hx_common/remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "base/copy_receiver.h"
#include "base/copy_relay.h"
#include "base/disk_floor.h"
#include "base/error.h"
#include "base/files.h"
#include "base/idle_limit.h"
#include "base/python_int.h"
#include "base/random.h"
#include "base/regex.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "hx_common/paths.h"
#include "hx_common/runner.h"

namespace hx::common {
namespace {

// The text that a record value stands for where a text is expected.
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The version that rsync --version names on its first line ("rsync  version 3.2.7  protocol
// version 31"), as its three numbers; nothing when it names none.
std::optional<std::vector<int>> version_numbers(const std::string& said) {
  static const Regex version("rsync\\s+version\\s+v?(\\d{1,4})\\.(\\d{1,4})\\.(\\d{1,4})");
  std::optional<Match> found = version.search(said.substr(0, said.find('\n')));
  if (!found) return std::nullopt;
  return std::vector<int>{std::stoi((*found)[1]), std::stoi((*found)[2]), std::stoi((*found)[3])};
}

// The version that the administrator wrote into the confirmation file, when root owns it and
// nobody else may change it.
std::string confirmed_version() {
  int fd = open(RSYNC_CONFIRMED.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  std::optional<std::string> text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022))
    text = read_open_file(fd, 256);
  close(fd);
  return text ? strip(*text) : "";
}

}  // namespace

const std::string RSYNC_CONFIRMED = PLUGIN + "/data/rsync_fixes_confirmed";
const std::string RSYNC_NEEDED = "3.4.0";

void require_fixed_rsync() {
  RunOptions options;
  options.timeout = 60;
  CommandResult said = sh(std::vector<std::string>{"rsync", "--version"}, options);
  std::optional<std::vector<int>> found = version_numbers(said.out);
  if (found && *found >= std::vector<int>{3, 4, 0}) return;
  std::string version = found ? std::to_string((*found)[0]) + "." + std::to_string((*found)[1]) + "." +
                                    std::to_string((*found)[2])
                              : "";
  if (!version.empty() && confirmed_version() == version) return;
  std::string shown = version.empty() ? "of a version that rsync --version does not name" : version;
  throw Error("This server's rsync is " + shown + "; a copy from a source server needs rsync " + RSYNC_NEEDED +
              " or newer, whose receiver holds the fixes of January 2025 against a hostile sender "
              "that would write or read outside the copy (CVE-2024-12086, CVE-2024-12087 and CVE-2024-12088). Upgrade rsync, or confirm that your distribution "
              "backported those fixes into " + (version.empty() ? "its rsync" : version) +
              " (its changelog, `apt changelog rsync` or `rpm -q --changelog rsync`, or its security "
              "tracker names CVE-2024-12087 and CVE-2024-12088 as fixed) and then write that version into " +
              RSYNC_CONFIRMED + " (echo " + (version.empty() ? "VERSION" : version) + " > " + RSYNC_CONFIRMED + ")");
}

const std::vector<std::string> COPY_OPTIONS = {"-a",           "--no-owner",   "--no-group",       "--no-devices",
                                               "--no-specials", "--sparse",    "--chmod=o-w,ug-s"};

// A host that begins with "-" is refused too: rsync puts the host into its own ssh command line
// without an end-of-options marker, where it would be read as an option.
void Remote::check_host(const std::string& host) {
  static const Regex valid("[A-Za-z0-9.\\-:_]+");
  if (!valid.full_match(host) || starts_with(host, "-")) throw Error("Invalid host");
}

// Only the characters of ordinary login names. rsync reads "user@host:path" by its first ":",
// so ":" or "/" would send the copy, and the plug-in's key, elsewhere; and ssh expands %r and %u
// unquoted into a ProxyCommand or Match exec of the server's ssh configuration, where "$",
// quotes, ";" or "|" would run in a shell. A leading "-" or "." is no login either.
bool Remote::valid_user(const std::string& user) {
  static const Regex allowed("[A-Za-z0-9_][A-Za-z0-9._-]{0,31}");
  return allowed.full_match(user);
}

void Remote::check_user(const std::string& user) {
  if (!valid_user(user)) throw Error("Invalid user name");
}

Remote::Remote(const std::string& host, long long port, const std::string& user, const std::string& password)
    : host_(host), port_(port), user_(user.empty() ? "root" : user), password_(password) {
  check_host(host_);
  check_user(user_);
}

long long Remote::port_of(const json& port) {
  switch (port.type()) {
    case json::value_t::null:
      return 22;
    case json::value_t::boolean:
      return port.get<bool>() ? 1 : 22;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return port.get<long long>() == 0 ? 22 : port.get<long long>();
    case json::value_t::number_float: {
      double value = port.get<double>();
      if (value == 0) return 22;
      if (!std::isfinite(value)) throw ValueError("cannot convert float to integer");
      return static_cast<long long>(std::trunc(value));
    }
    case json::value_t::string: {
      const std::string& text = port.get_ref<const std::string&>();
      if (text.empty()) return 22;
      std::optional<long long> value = pystr::read_int_in_range(text);
      if (!value) throw ValueError(pystr::int_literal_error(text));
      return *value;
    }
    default:
      if (port.empty()) return 22;
      throw ValueError("invalid port " + port.dump());
  }
}

Remote Remote::from_params(const json& params) {
  auto field = [&](const char* name) -> const json* {
    if (!params.is_object()) return nullptr;
    auto found = params.find(name);
    return found == params.end() ? nullptr : &*found;
  };
  const json* host = field("host");
  // Validated before the port is converted, as the constructor does.
  std::string host_text = host && host->is_string() ? host->get<std::string>() : "";
  check_host(host_text);
  const json* port = field("port");
  const json* user = field("user");
  const json* password = field("password");
  long long port_number = port ? port_of(*port) : 22;
  std::string user_text = user && !user->is_null() ? text_of(*user) : "";
  std::string password_text = password && !password->is_null() ? text_of(*password) : "";
  return Remote(host_text, port_number, user_text, password_text);
}

std::vector<std::string> Remote::ssh_opts() const {
  std::vector<std::string> options = {
      "-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=15",
      "-o", "ServerAliveInterval=30",           "-o", "LogLevel=ERROR",
      "-p", std::to_string(port_)};
  if (password_mode()) {
    options.insert(options.end(), {"-o", "PubkeyAuthentication=no", "-o",
                                   "PreferredAuthentications=password,keyboard-interactive"});
  } else {
    options.insert(options.end(), {"-o", "BatchMode=yes", "-i", KEY});
  }
  return options;
}

Env Remote::env() const {
  if (!password_mode()) return {};
  return {{"SSHPASS", password_}};
}

std::vector<std::string> Remote::prefix() const {
  if (!password_mode()) return {};
  return {"sshpass", "-e"};
}

std::string Remote::target() const { return user_ + "@" + host_; }

std::vector<std::string> Remote::ssh_argv(const std::string& cmd) const {
  // ssh closes every descriptor it inherits, the job's lock among them; in a job the child guard
  // that waits for it holds the lock meanwhile (host_process.h).
  std::vector<std::string> argv = prefix();
  argv.push_back("ssh");
  for (auto& option : ssh_opts()) argv.push_back(std::move(option));
  argv.push_back("--");
  argv.push_back(target());
  argv.push_back(cmd);
  return argv;
}

std::vector<std::string> Remote::rsync_argv(const std::string& src, const std::string& dst,
                                            const std::vector<std::string>& excludes, bool links,
                                            const SiteUser* as_user, std::optional<unsigned long long> budget) const {
  // rsync waits on its remote shell without a limit of its own: the relay bounds the copy whole.
  std::vector<std::string> ssh = {"ssh"};
  for (auto& option : ssh_opts()) ssh.push_back(std::move(option));
  std::vector<std::string> shell = relayed_shell(idle_limit(), ssh);
  std::vector<std::string> shell_words;
  for (const auto& word : shell) shell_words.push_back(shell_quote(word));
  std::vector<std::string> argv;
  // "-s" hands the source path to the far rsync as a protected argument, so that no remote
  // shell splits or expands it; old and new rsync treat it alike.
  argv.push_back("rsync");
  argv.insert(argv.end(), COPY_OPTIONS.begin(), COPY_OPTIONS.end());
  if (!links) argv.push_back("--no-links");
  // A site's hard links arrive as links; the receiver's tree holds both names.
  if (as_user) argv.push_back("-H");
  // The far rsync is started by root's shell on the source, which runs the text in place of
  // "rsync" with rsync's own arguments after it.
  if (as_user) argv.push_back("--rsync-path=" + as_site_user(*as_user, src, "rsync"));
  // "--timeout": a source that keeps the connection alive but sends nothing ends the copy. A
  // received copy's rsync hands its remote shell's pipes to the receiver, which runs the relay
  // and ssh as root.
  argv.insert(argv.end(), {"--partial", "--timeout=" + std::to_string(idle_limit()), "-s", "-e",
                           as_user ? receiver_shim() : join(shell_words, " ")});
  for (const auto& pattern : excludes) {
    argv.push_back("--exclude");
    argv.push_back(pattern);
  }
  argv.push_back("--");
  // rsync reads an IPv6 address only in brackets; bare, it would split the host at its ":".
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  argv.push_back(user_ + "@" + host + ":" + (as_user ? std::string("./") : src));
  std::vector<std::string> command = prefix();
  CopyBounds bounds;
  DiskRoom room;
  if (budget) {
    bounds.budget = *budget;
    if (disk_room(dst, room)) bounds.floor = room.floor;
  }
  if (!as_user) {
    argv.push_back(dst);
    command.insert(command.end(), argv.begin(), argv.end());
    if (!budget) return command;
    std::string folder = dst;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return watched_copy(folder, bounds, command);
  }
  // The receiver's rsync writes into its working directory, the fresh folder.
  argv.push_back(".");
  std::string folder = dst;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!budget) {
    // Without a budget of its own, a received copy may fill what lies above the floor.
    if (disk_room(folder, room)) bounds = {room.above_floor(), room.floor};
    else bounds.budget = ~0ULL;
  }
  std::vector<std::string> received = received_remote(folder, bounds, user_, host_, shell, argv);
  command.insert(command.end(), received.begin(), received.end());
  return command;
}

std::string Remote::limited(const std::string& cmd, double seconds) {
  // The text travels in a quoted here-document, which needs no quoting inside, so the command
  // grows by a fixed few bytes whatever it holds; its end marker is one that the command cannot
  // guess. The shell reads it as its script from the descriptor: nothing but the shell is needed
  // to carry it, in time linear in its size, and a text that cannot be read fails rather than
  // running as an empty one. The script's first act closes that descriptor, on the line of the
  // command's own first line, so that no program of the command inherits it and the line
  // numbers of the shell's messages stay the command's. A source without `timeout` runs the
  // command without a limit of its own.
  std::string end = "HX_COMMAND_END_" + random_hex(16);
  std::string limit = std::to_string(static_cast<long long>(std::ceil(seconds)) + kRemoteLimitMargin);
  // The login shell that sshd names in SHELL runs it, as it would have run the command itself.
  return "s=${SHELL:-/bin/sh}\nif command -v timeout >/dev/null 2>&1; then set -- timeout -s KILL " + limit +
         "; fi\nexec \"$@\" \"$s\" /dev/fd/3 3<<'" + end + "'\nexec 3<&-; " + cmd + "\n" + end;
}

CommandResult Remote::run(const std::string& cmd, std::optional<double> timeout) const {
  RunOptions options;
  options.timeout = timeout;
  options.env = env();
  return sh(ssh_argv(limited(cmd, timeout.value_or(kLongestRun))), options);
}

std::unique_ptr<Process> Remote::popen(const std::string& cmd, const StartOptions& options) const {
  if (!options.env.empty()) throw std::invalid_argument("Remote::popen sets the environment itself");
  StartOptions start = options;
  start.env = env();
  return runner().start(ssh_argv(cmd), start);
}

CommandResult Remote::rsync_from(const std::string& src, const std::string& dst,
                                 const std::vector<std::string>& excludes,
                                 std::optional<double> timeout, bool links, const SiteUser* as_user,
                                 std::optional<unsigned long long> budget) const {
  require_fixed_rsync();
  RunOptions options;
  options.timeout = timeout;
  options.env = env();
  return sh(rsync_argv(src, dst, excludes, links, as_user, budget), options);
}

bool source_stopped(const CommandResult& copied) {
  return copied.code == kRsyncIdle || copied.err.find(kSourceStoppedWords) != std::string::npos;
}

std::string source_stopped_message() {
  return "the source stopped sending: nothing arrived for " + std::to_string(idle_limit()) +
         " seconds, and the copy was ended";
}

}  // namespace hx::common
