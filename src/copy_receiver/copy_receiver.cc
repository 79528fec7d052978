// The receiving end of the copy of a site's files, so that whatever a sender gets rsync to do can
// write nowhere but the copy's own fresh folder:
//
//   copy_receiver remote FOLDER LOGIN HOST COUNT SHELL_WORD... RSYNC [ARGUMENT...]
//   copy_receiver local FOLDER HOST RSYNC --server [ARGUMENT...]   (root's rsync's remote shell)
//   copy_receiver shim [-l LOGIN] HOST COMMAND...                    (the receiver's remote shell)
//
// Root runs it. It takes a uid of its own from a range that no account uses (held, while it
// runs, by an abstract socket of that uid's name, so that two receivers never share one), makes
// FOLDER (whose parent must be a root-owned directory of mode 0700) owned by that uid, mode 0700,
// and starts the receiving rsync in it: as that uid and group with no other groups, no_new_privs,
// no controlling terminal, a clean environment and no descriptor of root's but its standard ones
// (and, remotely, its end of one socket), as the only child of the first process of a PID and
// mount namespace of its own, where /tmp, /var/tmp and /dev/shm are private, empty and not
// writable. The parent is root's 0700, so that rsync reaches its folder only as its working
// directory: it is given "." as its destination. When the first process ends, the kernel ends
// every process of the namespace; the receiver leaves as rsync left once none is left.
//
// remote: a uid with no account cannot start ssh, and may not hold the plug-in's key. So rsync's
// remote shell is `copy_receiver shim`, which hands its two pipe ends, with the words rsync gave
// it, over the socket to root's receiver, and leaves as root's side tells it. Root's receiver
// runs SHELL_WORD... (the copy relay in front of ssh, which bounds the copy by its idle limit)
// with those words after the host words, which must be LOGIN and HOST as rsync was told. It
// takes one such request only, and reads it before any byte from the source has reached rsync.
//
// local: root's rsync reads the job's own unpacked tree and sends; the receiving
// `rsync --server` that it asks its remote shell for runs as the uid.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/copy_receiver.h"

namespace {

constexpr int kFailed = 125;
// The socket to root's side in the receiver's rsync and its shim.
constexpr int kRequestFd = 3;
// A request's words are few: rsync's path on the source and its server options.
constexpr size_t kRequestLimit = 64 * 1024;
constexpr size_t kNamespaceStack = 256 * 1024;

[[noreturn]] void fail(const char* what, const std::string& detail = "", int error = 0) {
  fprintf(stderr, "copy_receiver: %s%s%s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str(),
          error ? ": " : "", error ? strerror(error) : "");
  _exit(kFailed);
}

[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  _exit(128 + WTERMSIG(status));
}

// Closes every descriptor but those in `kept`.
void close_others(const std::vector<int>& kept) {
  std::vector<int> open_fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = atoi(entry->d_name);
      if (fd != own) open_fds.push_back(fd);
    }
    closedir(dir);
  } else {
    for (int fd = 0; fd < 1024; ++fd) open_fds.push_back(fd);
  }
  for (int fd : open_fds) {
    bool keep = false;
    for (int wanted : kept) keep = keep || fd == wanted;
    if (!keep) close(fd);
  }
}

// A uid that no user or group names and no other receiver holds, held by `claim` (an abstract
// socket bound to the uid's name) until the receiver ends.
unsigned claim_uid(int& claim) {
  unsigned start = static_cast<unsigned>(getpid()) % hx::kReceiverUidCount;
  for (unsigned tried = 0; tried < hx::kReceiverUidCount; ++tried) {
    unsigned uid = hx::kReceiverFirstUid + (start + tried) % hx::kReceiverUidCount;
    if (getpwuid(uid) || getgrgid(uid)) continue;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket", "", errno);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "harbex-copy-receiver-%u", uid);
    socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + length);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), size) == 0) {
      claim = fd;
      return uid;
    }
    close(fd);
  }
  fail("no uid of the receivers' range is free");
}

// Makes `folder`, owned by `uid` and mode 0700, in a parent that only root may enter; its
// descriptor.
int make_folder(const std::string& folder, unsigned uid) {
  size_t slash = folder.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == folder.size()) fail("not a folder's path", folder);
  std::string parent = folder.substr(0, slash), name = folder.substr(slash + 1);
  int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent_fd < 0) fail("cannot open the folder's parent", parent, errno);
  struct stat st;
  if (fstat(parent_fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 077))
    fail("the folder's parent is not root's alone (owner root, mode 0700)", parent);
  if (mkdirat(parent_fd, name.c_str(), 0700) != 0) fail("cannot make the folder", folder, errno);
  int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fchown(fd, uid, uid) != 0 || fchmod(fd, 0700) != 0) fail("cannot hand over the folder", folder, errno);
  close(parent_fd);
  return fd;
}

// What the receiving rsync starts with.
struct Receiving {
  unsigned uid;
  std::string folder;
  int folder_fd;  // opened outside the namespace, where it was made
  std::vector<int> standard;  // its descriptors 0, 1 and 2, in order
  int request_fd;             // its socket to root's side, or -1
  char** argv;
};

// The environment of the receiving rsync: a search path and the locale, which its messages
// follow; nothing of root's (no SSHPASS).
std::vector<std::string> clean_environment() {
  std::vector<std::string> kept = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/"};
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"})
    if (const char* value = getenv(name)) kept.push_back(std::string(name) + "=" + value);
  return kept;
}

// In the namespace's first process: private, empty, unwritable temporary folders.
void private_mounts() {
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("cannot make the mounts private", "", errno);
  for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm"}) {
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=16k,nr_inodes=16") != 0)
      fail("cannot mount an empty", dir, errno);
  }
}

// The receiving rsync, as the uid; never returns.
[[noreturn]] void become_receiver(const Receiving& receiving, const std::vector<std::string>& environment) {
  setsid();
  // Entered by its path within the namespace (a descriptor from outside it would leave rsync in a
  // folder it cannot name), as the very folder that was made.
  int folder_fd = open(receiving.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat made, found;
  if (folder_fd < 0 || fstat(receiving.folder_fd, &made) != 0 || fstat(folder_fd, &found) != 0 ||
      made.st_dev != found.st_dev || made.st_ino != found.st_ino || fchdir(folder_fd) != 0)
    fail("cannot enter the folder", receiving.folder, errno);
  // Descriptors 0-3 are rebuilt from copies above them, whatever they were.
  std::vector<int> wanted = receiving.standard;
  if (receiving.request_fd >= 0) wanted.push_back(receiving.request_fd);
  std::vector<int> copies;
  for (int fd : wanted) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0) fail("dup", "", errno);
    copies.push_back(copy);
  }
  for (size_t i = 0; i < copies.size(); ++i)
    if (dup2(copies[i], static_cast<int>(i)) < 0) fail("dup2", "", errno);
  std::vector<int> kept;
  for (size_t i = 0; i < copies.size(); ++i) kept.push_back(static_cast<int>(i));
  close_others(kept);
  gid_t gid = receiving.uid;
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(receiving.uid, receiving.uid, receiving.uid) != 0)
    fail("cannot take the receiver's uid", "", errno);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs", "", errno);
  if (getuid() == 0 || geteuid() == 0 || getgid() == 0) fail("still root");
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  environ = env.data();
  execvp(receiving.argv[0], receiving.argv);
  fail("cannot start", receiving.argv[0], errno);
}

struct NamespaceStart {
  const Receiving* receiving;
  const std::vector<std::string>* environment;
};

// The first process of the receiver's namespaces: root, holding nothing, it waits for rsync.
int namespace_first(void* argument) {
  const NamespaceStart& start = *static_cast<NamespaceStart*>(argument);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  private_mounts();
  pid_t rsync = fork();
  if (rsync < 0) fail("fork", "", errno);
  if (rsync == 0) become_receiver(*start.receiving, *start.environment);
  close_others({2});
  int status = 0;
  while (waitpid(rsync, &status, 0) < 0)
    if (errno != EINTR) _exit(kFailed);
  end_as(status);
}

// Starts the receiving rsync behind the namespaces' first process; that process's pid.
pid_t start_receiver(const Receiving& receiving) {
  std::vector<std::string> environment = clean_environment();
  NamespaceStart start{&receiving, &environment};
  static std::vector<char> stack(kNamespaceStack);
  pid_t first = clone(namespace_first, stack.data() + stack.size(), CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, &start);
  if (first < 0) fail("cannot make the receiver's namespaces", "", errno);
  return first;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid", "", errno);
  return status;
}

// One message of the request: its words, with room for two descriptors beside them.
struct RequestMessage {
  struct iovec part;
  struct msghdr message = {};
  union {
    char buffer[CMSG_SPACE(2 * sizeof(int))];
    struct cmsghdr align;
  } control = {};
  RequestMessage(char* data, size_t size) : part{data, size} {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
  }
};

// The shim: hands descriptors 0 and 1, and its words, to root's side, and leaves with the code
// that root's side sends back once its remote shell has ended.
int shim(int argc, char** argv) {
  std::string words;
  for (int i = 2; i < argc; ++i) words.append(argv[i]).push_back('\0');
  if (words.size() > kRequestLimit) fail("the remote command is too long");
  RequestMessage request(words.data(), words.size());
  struct msghdr& message = request.message;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(2 * sizeof(int));
  int fds[2] = {0, 1};
  memcpy(CMSG_DATA(header), fds, sizeof fds);
  if (sendmsg(kRequestFd, &message, MSG_NOSIGNAL) < 0) fail("cannot reach the receiver", "", errno);
  close(0);
  close(1);
  int code = 255;
  ssize_t got;
  while ((got = read(kRequestFd, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  return got == sizeof code ? code : 255;
}

// Reads the shim's request: its two descriptors (the remote shell's standard input and output)
// and its words. False when the receiving rsync ended without one.
bool read_request(int socket_fd, int fds[2], std::vector<std::string>& words) {
  std::vector<char> buffer(kRequestLimit + 1);
  RequestMessage request(buffer.data(), buffer.size());
  struct msghdr& message = request.message;
  ssize_t got;
  while ((got = recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return false;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  bool two = header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
             header->cmsg_len == CMSG_LEN(2 * sizeof(int));
  if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
    int received[2] = {-1, -1};
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    memcpy(received, CMSG_DATA(header), std::min<size_t>(count, 2) * sizeof(int));
    if (!two) {
      for (size_t i = 0; i < count && i < 2; ++i) close(received[i]);
    } else {
      fds[0] = received[0];
      fds[1] = received[1];
    }
  }
  if (!two || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || got == 0 || buffer[got - 1] != '\0')
    fail("the receiving rsync's request is not one of a remote shell");
  for (ssize_t at = 0; at < got;) {
    words.emplace_back(buffer.data() + at);
    at += static_cast<ssize_t>(words.back().size()) + 1;
  }
  return true;
}

int remote(int argc, char** argv) {
  // remote FOLDER LOGIN HOST COUNT SHELL_WORD... RSYNC...
  if (argc < 7) fail("usage: copy_receiver remote FOLDER LOGIN HOST COUNT SHELL_WORD... RSYNC [ARGUMENT...]");
  std::string folder = argv[2], login = argv[3], host = argv[4];
  char* end = nullptr;
  long count = strtol(argv[5], &end, 10);
  if (!end || *end || count <= 0 || count > argc - 7) fail("no remote shell before rsync's words");
  std::vector<std::string> shell(argv + 6, argv + 6 + count);
  char** rsync_argv = argv + 6 + count;

  int claim = -1;
  unsigned uid = claim_uid(claim);
  int folder_fd = make_folder(folder, uid);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair", "", errno);
  int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0) fail("/dev/null", "", errno);
  Receiving receiving{uid, folder, folder_fd, {nothing, 1, 2}, pair[1], rsync_argv};
  pid_t receiver = start_receiver(receiving);
  close(pair[1]);
  close(nothing);
  close(folder_fd);

  int fds[2] = {-1, -1};
  std::vector<std::string> words;
  pid_t program = -1;
  if (read_request(pair[0], fds, words)) {
    // rsync names the login and host it was given; only what follows them is the remote command.
    size_t skip = words.size() >= 3 && words[0] == "-l" && words[1] == login && words[2] == host ? 3 : 0;
    if (!skip && login.empty() && !words.empty() && words[0] == host) skip = 1;
    if (!skip || words.size() <= skip) fail("the receiving rsync asked for another host than the copy's");
    std::vector<std::string> command = shell;
    if (!login.empty()) command.insert(command.end(), {"-l", login});
    command.push_back(host);
    command.insert(command.end(), words.begin() + static_cast<long>(skip), words.end());
    program = fork();
    if (program < 0) fail("fork", "", errno);
    if (program == 0) {
      if (dup2(fds[0], 0) < 0 || dup2(fds[1], 1) < 0) fail("dup2", "", errno);
      std::vector<char*> program_argv;
      for (std::string& word : command) program_argv.push_back(word.data());
      program_argv.push_back(nullptr);
      execvp(program_argv[0], program_argv.data());
      fail("cannot start", command[0], errno);
    }
    close(fds[0]);
    close(fds[1]);
  }
  int receiver_status = 0;
  bool receiver_ended = false;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(-1, &status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == program) {
      // The shim leaves with the remote shell's code, as rsync's remote shell would have.
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      send(pair[0], &code, sizeof code, MSG_NOSIGNAL);
      program = -1;
    } else if (got == receiver) {
      receiver_ended = true;
      receiver_status = status;
    }
    if (receiver_ended && program < 0) break;
  }
  close(pair[0]);
  close(claim);
  end_as(receiver_status);
}

int local(int argc, char** argv) {
  // local FOLDER HOST rsync --server ...
  if (argc < 6 || strcmp(argv[4], "rsync") != 0 || strcmp(argv[5], "--server") != 0)
    fail("usage: copy_receiver local FOLDER HOST rsync --server [ARGUMENT...]");
  int claim = -1;
  unsigned uid = claim_uid(claim);
  int folder_fd = make_folder(argv[2], uid);
  Receiving receiving{uid, argv[2], folder_fd, {0, 1, 2}, -1, argv + 4};
  pid_t receiver = start_receiver(receiving);
  close(folder_fd);
  int status = wait_for(receiver);
  close(claim);
  end_as(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "shim") == 0) return shim(argc, argv);
  if (getuid() != 0) fail("runs as root only");
  if (argc >= 2 && strcmp(argv[1], "remote") == 0) return remote(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "local") == 0) return local(argc, argv);
  fail("usage: copy_receiver remote|local|shim ...");
}
