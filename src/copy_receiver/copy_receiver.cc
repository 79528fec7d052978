// The receiving end of the copy of a site's files, so that whatever a sender gets rsync to do can
// write nowhere but the copy's own fresh folder, and no more there than the copy may hold:
//
//   copy_receiver remote FOLDER BUDGET FLOOR LOGIN HOST COUNT SHELL_WORD... RSYNC [ARGUMENT...]
//   copy_receiver local BUDGET FLOOR FOLDER HOST RSYNC --server [ARGUMENT...]   (root's rsync's remote shell)
//   copy_receiver watch FOLDER BUDGET FLOOR COMMAND [ARGUMENT...]     (a copy that root's rsync receives)
//   copy_receiver shim [-l LOGIN] HOST COMMAND...                      (the receiver's remote shell)
//   copy_receiver check                                                (whether the namespaces can be made)
//
// Root runs it. It takes a uid of its own from a range that no account uses (held, while it
// runs, by an abstract socket of that uid's name, so that two receivers never share one), makes
// FOLDER (whose parent must be a root-owned directory of mode 0700) owned by that uid, mode 0700,
// and starts the receiving rsync in it: as that uid and group with no other groups, no_new_privs,
// no controlling terminal, a clean environment, a small limit on its processes and on its memory,
// and no descriptor of root's but its standard ones (and, remotely, its end of one socket), as the
// only child of the first process of PID, mount, network and IPC namespaces of its own, in a root
// folder of its own (own_root) that holds FOLDER at its path, what rsync needs to run, read-only,
// a /proc of its own and an empty /tmp, and nothing else of the system's. The parent is root's
// 0700, so that rsync reaches its folder only as its working directory: it is given "." as its
// destination. When the first
// process ends, the kernel ends every process of the namespace; the receiver leaves as rsync left
// once none is left.
//
// Where the kernel makes no such namespace (a container without CAP_SYS_ADMIN, or a seccomp
// filter that refuses them), rsync runs with the same uid, limits and environment but beside the
// system's processes; the receiver adopts what it leaves (a subreaper), and at the end a helper
// running as that uid kills every process of it until none is left. In both cases the uid's files
// in the system's shared writable folders, and its System V IPC objects, are removed afterwards.
//
// BUDGET and FLOOR are bytes: the copy may grow FOLDER by BUDGET at most, and leaves the free space
// of its file system at FLOOR at least. The file system's free space is read every few
// milliseconds; once it has fallen by more than BUDGET since the start, the folder itself is
// counted (its blocks, each file once), and a copy past either bound is ended whole: the receiver
// leaves with kCopyPastBudget or kCopyBelowFloor. `watch` bounds so a command that root runs
// itself into an existing folder (the mail copy), counting only what it adds.
//
// remote: a uid with no account cannot start ssh, and may not hold the plug-in's key. So rsync's
// remote shell is `copy_receiver shim`, run from the root-owned copy of this program that the
// receiver keeps in a folder every uid may search (kReceiverShimDir), whatever the folders above
// the plug-in allow; it hands its two pipe ends, with the words rsync gave it, over the socket to
// root's receiver, and leaves as root's side tells it. Root's receiver runs SHELL_WORD... (the
// copy relay in front of ssh, which bounds the copy by its idle limit) with those words after the
// host words, which must be LOGIN and HOST as rsync was told. It takes one such request only, and
// reads it before any byte from the source has reached rsync.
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
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/copy_receiver.h"
#include "base/tree_remove.h"
#include "base/tree_walk.h"

namespace {

constexpr int kFailed = 125;
// The socket to root's side in the receiver's rsync and its shim.
constexpr int kRequestFd = 3;
// A request's words are few: rsync's path on the source and its server options.
constexpr size_t kRequestLimit = 64 * 1024;
constexpr size_t kNamespaceStack = 256 * 1024;
// The receiving rsync's own bounds: rsync runs two or three processes, and a file list of a few
// million names fits well within the memory; a made-up list of tens of millions does not.
constexpr rlim_t kProcessLimit = 32;
constexpr rlim_t kMemoryLimit = 4ULL << 30;
// How often the receiver looks at its children and at the free space.
constexpr long kLookNanoseconds = 10 * 1000 * 1000;
// How long the helper that ends the uid's processes may take.
constexpr double kEndUidSeconds = 10;
// The shared writable folders where a receiving uid could have left files of its own.
const char* const kSharedWritable[] = {"/tmp",      "/var/tmp",    "/dev/shm",
                                       "/run/shm",  "/run/lock",   "/var/lock",
                                       "/dev/mqueue", "/var/lib/php/sessions", "/var/crash"};

[[noreturn]] void fail(const char* what, const std::string& detail = "", int error = 0) {
  fprintf(stderr, "copy_receiver: %s%s%s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str(),
          error ? ": " : "", error ? strerror(error) : "");
  _exit(kFailed);
}

double monotonic_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

unsigned long long byte_count(const char* text, const char* what) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno || !end || end == text || *end || text[0] == '-') fail("not a number of bytes", what);
  return value;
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

// The receiving rsync once started: the process to wait for, and whether it runs in namespaces of
// its own.
struct Started {
  pid_t pid = -1;
  bool confined = false;
};

// The environment of the receiving rsync: a search path and the locale, which its messages
// follow; nothing of root's (no SSHPASS).
std::vector<std::string> clean_environment() {
  std::vector<std::string> kept = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/"};
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"})
    if (const char* value = getenv(name)) kept.push_back(std::string(name) + "=" + value);
  return kept;
}

// The folders that the libraries of a program of this system live in; where one is a link (a
// merged /usr), the link is made again in the receiver's root.
const char* const kLibraryFolders[] = {"/lib",     "/lib32",     "/lib64",     "/libx32",
                                       "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libx32"};
// Where the receiver's root is put together: an empty folder of every system, hidden once the
// root is entered.
const char* const kStagingFolders[] = {"/tmp", "/var/tmp", "/mnt"};

// The path that execvp finds `name` at with the receiver's search path.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return path;
  }
  fail("cannot find", name);
}

// Makes every folder of `path` below `root` (root's, searchable by all).
void make_folders(const std::string& root, const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    if (mkdir((root + path.substr(0, at)).c_str(), 0711) != 0 && errno != EEXIST)
      fail("cannot make the receiver's root", path, errno);
}

// Binds `source` at `path` below `root`, read-only unless `writable`, never with set-id or device
// files; `file` says whether it is a file.
void bind_into(const std::string& root, const std::string& source, const std::string& path, bool file,
               bool writable) {
  std::string target = root + path;
  make_folders(root, path);
  if (file) {
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot make the receiver's root", path, errno);
    close(fd);
  } else if (mkdir(target.c_str(), 0711) != 0 && errno != EEXIST) {
    fail("cannot make the receiver's root", path, errno);
  }
  unsigned long flags = MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV | (writable ? MS_NOEXEC : MS_RDONLY);
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0)
    fail("cannot bind into the receiver's root", source, errno);
}

// In the namespace's first process, before rsync starts: a root of the receiver's own, a tmpfs of
// root's that holds the copy's folder (writable, at its own path), rsync and the libraries it may
// load (read-only), the receiver's own copy that rsync runs as its remote shell, a /proc of the
// namespace's own processes and an empty /tmp; it is entered, and the system's folders are left
// behind. The copy's folder is entered afterwards by its path, and checked to be the one made.
void own_root(const Receiving& receiving) {
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("cannot make the mounts private", "", errno);
  if (receiving.folder.empty() || receiving.folder[0] != '/') fail("not an absolute path", receiving.folder);
  std::string program = program_path(receiving.argv[0]);
  std::vector<std::string> sources = {receiving.folder, program};
  if (receiving.request_fd >= 0) sources.push_back(hx::kReceiverShim);
  std::string root;
  for (const char* staging : kStagingFolders) {
    struct stat st;
    bool holds = false;
    for (const std::string& source : sources) holds = holds || source.rfind(std::string(staging) + "/", 0) == 0;
    if (!holds && lstat(staging, &st) == 0 && S_ISDIR(st.st_mode)) {
      root = staging;
      break;
    }
  }
  if (root.empty()) fail("no folder to make the receiver's root in");
  if (mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            "mode=0755,size=64k,nr_inodes=256") != 0)
    fail("cannot make the receiver's root", root, errno);
  for (const char* dir : kLibraryFolders) {
    struct stat st;
    if (lstat(dir, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char link[4096];
      ssize_t size = readlink(dir, link, sizeof link - 1);
      if (size <= 0) continue;
      link[size] = '\0';
      make_folders(root, dir);
      if (symlink(link, (root + dir).c_str()) != 0 && errno != EEXIST)
        fail("cannot make the receiver's root", dir, errno);
    } else if (S_ISDIR(st.st_mode)) {
      bind_into(root, dir, dir, false, false);
    }
  }
  // Where the loader finds libraries outside its own folders.
  struct stat cache;
  if (stat("/etc/ld.so.cache", &cache) == 0 && S_ISREG(cache.st_mode))
    bind_into(root, "/etc/ld.so.cache", "/etc/ld.so.cache", true, false);
  bind_into(root, program, program, true, false);
  if (receiving.request_fd >= 0) bind_into(root, hx::kReceiverShim, hx::kReceiverShim, true, false);
  // /dev/null alone of the devices, which programs take for granted.
  make_folders(root, "/dev/null");
  std::string null = root + "/dev/null";
  int null_fd = open(null.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (null_fd < 0 || close(null_fd) != 0 || mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, null.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NOEXEC, nullptr) != 0)
    fail("cannot bind into the receiver's root", "/dev/null", errno);
  bind_into(root, receiving.folder, receiving.folder, false, true);
  // The folder's parent is root's alone, as outside.
  std::string parent = receiving.folder.substr(0, receiving.folder.rfind('/'));
  if (chmod((root + parent).c_str(), 0700) != 0) fail("cannot make the receiver's root", parent, errno);
  for (const char* dir : {"/proc", "/tmp"})
    if (mkdir((root + dir).c_str(), 0755) != 0) fail("cannot make the receiver's root", dir, errno);
  if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    fail("cannot mount the namespace's own /proc", "", errno);
  if (mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
            nullptr) != 0)
    fail("cannot make the receiver's root read-only", root, errno);
  if (chdir(root.c_str()) != 0) fail("cannot enter the receiver's root", root, errno);
  // The system's root goes from the namespace; where it is no mount point of its own (a chroot),
  // the new root is moved over it instead, and nothing above it stays reachable without
  // CAP_SYS_CHROOT, which the uid never has.
  if (syscall(SYS_pivot_root, ".", ".") == 0) {
    if (umount2(".", MNT_DETACH) != 0) fail("cannot leave the system's root", "", errno);
  } else if (errno != EINVAL || mount(".", "/", nullptr, MS_MOVE, nullptr) != 0 || chroot(".") != 0) {
    fail("cannot enter the receiver's root", root, errno);
  }
  if (chdir("/") != 0) fail("cannot enter the receiver's root", "/", errno);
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
  // Its own limits, which it cannot raise: the process count is the uid's, which nothing else uses.
  struct rlimit processes = {kProcessLimit, kProcessLimit}, memory = {kMemoryLimit, kMemoryLimit}, core = {0, 0};
  if (setrlimit(RLIMIT_NPROC, &processes) != 0 || setrlimit(RLIMIT_AS, &memory) != 0 ||
      setrlimit(RLIMIT_CORE, &core) != 0)
    fail("cannot limit the receiver", "", errno);
  gid_t gid = receiving.uid;
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(receiving.uid, receiving.uid, receiving.uid) != 0)
    fail("cannot take the receiver's uid", "", errno);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no_new_privs", "", errno);
  // A change of uid clears the parent-death signal; without namespaces it is what ends rsync
  // with its receiver.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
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
  own_root(*start.receiving);
  pid_t rsync = fork();
  if (rsync < 0) fail("fork", "", errno);
  if (rsync == 0) become_receiver(*start.receiving, *start.environment);
  close_others({2});
  int status = 0;
  while (waitpid(rsync, &status, 0) < 0)
    if (errno != EINTR) _exit(kFailed);
  end_as(status);
}

// Its pipes are open before it starts: a network and IPC namespace of its own take nothing from it.
constexpr int kNamespaces = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC;

// Whether clone's error means that the kernel, or a filter in front of it, refuses the namespaces
// (EPERM without CAP_SYS_ADMIN or under seccomp, ENOSYS or EINVAL where they are not built in).
bool refused_namespaces(int error) { return error == EPERM || error == ENOSYS || error == EINVAL || error == EACCES; }

// Starts the receiving rsync behind the namespaces' first process, or, where the kernel makes no
// namespace, as a child of the receiver itself, which then adopts what rsync leaves.
Started start_receiver(const Receiving& receiving) {
  std::vector<std::string> environment = clean_environment();
  NamespaceStart start{&receiving, &environment};
  static std::vector<char> stack(kNamespaceStack);
  pid_t first = clone(namespace_first, stack.data() + stack.size(), kNamespaces | SIGCHLD, &start);
  if (first >= 0) return {first, true};
  if (!refused_namespaces(errno)) fail("cannot make the receiver's namespaces", "", errno);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t rsync = fork();
  if (rsync < 0) fail("fork", "", errno);
  if (rsync == 0) become_receiver(receiving, environment);
  return {rsync, false};
}

long long sweep_ipc(unsigned uid, const char* kind, const char* id_column);

// Whether a process of `uid` that has not ended yet is left, but the caller: kill(-1) succeeds whenever some
// process exists, whether or not it could signal one, so /proc is asked.
bool uid_has_process(unsigned uid) {
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  bool found = false;
  // The caller's pid as this /proc names it, which may be another PID namespace's than its own.
  char own[32] = "";
  ssize_t own_size = readlink("/proc/self", own, sizeof own - 1);
  own[own_size > 0 ? own_size : 0] = '\0';
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || strcmp(own, entry->d_name) == 0) continue;
    FILE* status = fopen((std::string("/proc/") + entry->d_name + "/status").c_str(), "re");
    if (!status) continue;
    char line[256];
    bool zombie = false, owned = false;
    while (fgets(line, sizeof line, status)) {
      if (strncmp(line, "State:", 6) == 0) zombie = strchr(line, 'Z') || strchr(line, 'X');
      unsigned ids[4];
      if (sscanf(line, "Uid: %u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) == 4)
        owned = ids[0] == uid || ids[1] == uid || ids[2] == uid;
    }
    fclose(status);
    if (owned && !zombie) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Ends every process of `uid` but zombies, as `uid` itself: kill(-1) reaches exactly the processes
// that the uid may signal, those of its own, and the receiver (their subreaper) collects them
// meanwhile. Then removes the uid's System V IPC objects, as their owner (root may not, without
// CAP_SYS_ADMIN). False when some were still there after kEndUidSeconds, or an object stayed.
bool end_uid(unsigned uid) {
  pid_t helper = fork();
  if (helper < 0) return false;
  if (helper == 0) {
    // Nothing of root's goes with it, the job's lock least of all.
    close_others({});
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    double until = monotonic_seconds() + kEndUidSeconds;
    for (;;) {
      kill(-1, SIGKILL);
      if (!uid_has_process(uid)) break;
      if (monotonic_seconds() > until) _exit(1);
      struct timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    long long left = sweep_ipc(uid, "shm", "shmid") + sweep_ipc(uid, "sem", "semid") + sweep_ipc(uid, "msg", "msqid");
    _exit(left ? 1 : 0);
  }
  int status = 0;
  for (;;) {
    int got_status = 0;
    pid_t got = waitpid(-1, &got_status, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == helper) {
      status = got_status;
      break;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes, without following a link, every entry of `uid` below a shared writable folder.
class UidSweep : public hx::TreeWalker {
 public:
  explicit UidSweep(unsigned uid) : uid_(uid) {}
  std::vector<std::string> entries(int fd, const std::string&, const std::vector<hx::TreeName>& names) override {
    std::vector<std::string> below;
    for (const hx::TreeName& entry : names) {
      struct stat st;
      if (fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_uid != uid_ && st.st_gid != uid_) {
        if (S_ISDIR(st.st_mode)) below.push_back(entry.name);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(fd, entry.name.c_str(), 0) != 0) ++failures;
        continue;
      }
      // By the open directory's descriptor, so that no link swapped into the path leads elsewhere.
      hx::TreeRemoval removal = hx::remove_tree("/proc/self/fd/" + std::to_string(fd) + "/" + entry.name);
      failures += removal.failures;
    }
    return below;
  }
  long long failures = 0;

 private:
  unsigned uid_;
};

// Removes the System V IPC objects that `uid` made or owns, listed in /proc/sysvipc/`kind`.
long long sweep_ipc(unsigned uid, const char* kind, const char* id_column) {
  FILE* listing = fopen((std::string("/proc/sysvipc/") + kind).c_str(), "re");
  if (!listing) return 0;
  long long failures = 0;
  std::vector<std::string> columns;
  char line[1024];
  while (fgets(line, sizeof line, listing)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (columns.empty()) {
      columns = words;
      continue;
    }
    long id = -1;
    bool owned = false;
    for (size_t k = 0; k < columns.size() && k < words.size(); ++k) {
      if (columns[k] == id_column) id = strtol(words[k].c_str(), nullptr, 10);
      if ((columns[k] == "uid" || columns[k] == "cuid") && strtoul(words[k].c_str(), nullptr, 10) == uid) owned = true;
    }
    if (!owned || id < 0) continue;
    int done = strcmp(kind, "shm") == 0   ? shmctl(static_cast<int>(id), IPC_RMID, nullptr)
               : strcmp(kind, "sem") == 0 ? semctl(static_cast<int>(id), 0, IPC_RMID)
                                          : msgctl(static_cast<int>(id), IPC_RMID, nullptr);
    if (done != 0 && errno != EINVAL && errno != EIDRM) ++failures;
  }
  fclose(listing);
  return failures;
}

// What the uid may have left outside its folder once no process of it is left: its files in the
// system's shared writable folders. False when something stayed.
bool sweep_uid(unsigned uid) {
  long long failures = 0;
  for (const char* place : kSharedWritable) {
    UidSweep sweep(uid);
    hx::walk_tree(place, sweep);
    failures += sweep.failures;
  }
  return failures == 0;
}

// After the receiving rsync: whatever of the uid is left ends, and what it left outside its
// folder goes.
void finish_uid(unsigned uid) {
  if (!end_uid(uid))
    fprintf(stderr, "copy_receiver: processes or IPC objects of the receiver's uid %u could not all be ended\n", uid);
  if (!sweep_uid(uid)) fprintf(stderr, "copy_receiver: files of the receiver's uid %u could not all be removed\n", uid);
}

// The blocks that a folder's tree holds, each file once however many names it has.
class BlockCount : public hx::TreeWalker {
 public:
  void directory(int fd, const std::string& path) override {
    struct stat st;
    if (path.empty() && fstat(fd, &st) == 0) count(st);
  }
  std::vector<std::string> entries(int fd, const std::string&, const std::vector<hx::TreeName>& names) override {
    std::vector<std::string> below;
    for (const hx::TreeName& entry : names) {
      struct stat st;
      if (fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      count(st);
      if (S_ISDIR(st.st_mode)) below.push_back(entry.name);
    }
    return below;
  }
  unsigned long long bytes = 0;

 private:
  void count(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !linked_.insert({st.st_dev, st.st_ino}).second) return;
    bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
  }
  std::set<std::pair<dev_t, ino_t>> linked_;
};

unsigned long long folder_bytes(int folder_fd) {
  BlockCount count;
  hx::walk_tree("/proc/self/fd/" + std::to_string(folder_fd) + "/.", count);
  return count.bytes;
}

unsigned long long free_bytes(int folder_fd) {
  struct statvfs fs;
  if (fstatvfs(folder_fd, &fs) != 0) return ~0ULL;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

// A copy's growth against its bounds. The free space is cheap to read, and falls by at least what
// the copy wrote unless something else freed space meanwhile; only once it has fallen by more
// than the budget is the folder counted, at most once a second and within a tenth of the time.
class Growth {
 public:
  Growth(int folder_fd, const hx::CopyBounds& bounds, bool counted_first)
      : fd_(folder_fd), bounds_(bounds), start_free_(free_bytes(folder_fd)),
        baseline_(counted_first ? folder_bytes(folder_fd) : 0) {}

  // 0 while the copy is within its bounds, else the code it is ended with.
  int check() {
    unsigned long long free = free_bytes(fd_);
    int below_floor = free < bounds_.floor ? hx::kCopyBelowFloor : 0;
    if (start_free_ <= free || start_free_ - free <= bounds_.budget) return below_floor;
    double now = monotonic_seconds();
    if (now < next_count_) return below_floor;
    unsigned long long bytes = folder_bytes(fd_);
    double took = monotonic_seconds() - now;
    next_count_ = now + std::max(1.0, 10 * took);
    return bytes > baseline_ && bytes - baseline_ > bounds_.budget ? hx::kCopyPastBudget : below_floor;
  }

 private:
  int fd_;
  hx::CopyBounds bounds_;
  unsigned long long start_free_;
  unsigned long long baseline_;
  double next_count_ = 0;
};

// Says why a copy was ended for its size, on the copy's error output.
void say_ended(int verdict, const hx::CopyBounds& bounds) {
  if (verdict == hx::kCopyPastBudget)
    fprintf(stderr, "copy_receiver: %s of %llu bytes and was ended\n", hx::kCopyPastBudgetWords.c_str(), bounds.budget);
  else
    fprintf(stderr, "copy_receiver: %s of %llu bytes and the copy was ended\n", hx::kCopyBelowFloorWords.c_str(),
            bounds.floor);
}

void look_again() {
  struct timespec pause = {0, kLookNanoseconds};
  nanosleep(&pause, nullptr);
}

// The root-owned copy of this program that the receiving uid runs as its remote shell: made, or
// made again when it differs from this program, in a folder whose every ancestor is root's,
// writable by root alone and searchable by all; its path.
void prepare_shim() {
  struct stat top;
  if (stat("/", &top) != 0 || top.st_uid != 0 || (top.st_mode & 022) || !(top.st_mode & S_IXOTH))
    fail("the root folder is not root's alone");
  for (size_t at = 0; at != std::string::npos;) {
    size_t next = hx::WORK.find('/', at + 1);
    std::string ancestor = next == std::string::npos ? hx::WORK : hx::WORK.substr(0, next);
    struct stat st;
    if (ancestor == hx::WORK && lstat(ancestor.c_str(), &st) != 0 && mkdir(ancestor.c_str(), 0711) != 0 && errno != EEXIST)
      fail("cannot make", ancestor, errno);
    if (lstat(ancestor.empty() ? "/" : ancestor.c_str(), &st) != 0) fail("cannot read", ancestor, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
      fail("a folder above the receiver's own copy is not root's alone", ancestor);
    // The plug-in's work directory holds nothing that others may list; they may pass through it.
    if (ancestor == hx::WORK && !(st.st_mode & S_IXOTH) && chmod(ancestor.c_str(), (st.st_mode & 07777) | 0111) != 0)
      fail("cannot open for passage", ancestor, errno);
    if (ancestor != hx::WORK && !(st.st_mode & S_IXOTH))
      fail("a folder above the receiver's own copy may not be searched by every user", ancestor);
    at = next;
  }
  const std::string& dir = hx::kReceiverShimDir;
  if (mkdir(dir.c_str(), 0711) != 0 && errno != EEXIST) fail("cannot make", dir, errno);
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (dir_fd < 0 || fstat(dir_fd, &st) != 0 || st.st_uid != 0 || fchmod(dir_fd, 0711) != 0)
    fail("the receiver's own folder is not root's", dir, errno);
  std::string self, copy;
  auto read_all = [](int fd, std::string& into) {
    char buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      into.append(buffer, static_cast<size_t>(got));
    }
    return true;
  };
  int self_fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self_fd < 0 || !read_all(self_fd, self)) fail("cannot read the receiver itself", "", errno);
  close(self_fd);
  const char* name = "copy_receiver";
  int copy_fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool same = copy_fd >= 0 && fstat(copy_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == 0 &&
              (st.st_mode & 07777) == 0755 && read_all(copy_fd, copy) && copy == self;
  if (copy_fd >= 0) close(copy_fd);
  if (!same) {
    std::string temporary = ".new-" + std::to_string(getpid());
    unlinkat(dir_fd, temporary.c_str(), 0);
    int out = openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) fail("cannot write the receiver's own copy", dir, errno);
    for (size_t done = 0; done < self.size();) {
      ssize_t wrote = write(out, self.data() + done, self.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) fail("cannot write the receiver's own copy", dir, errno);
      done += static_cast<size_t>(wrote);
    }
    if (fchown(out, 0, 0) != 0 || fchmod(out, 0755) != 0 || close(out) != 0 ||
        renameat(dir_fd, temporary.c_str(), dir_fd, name) != 0)
      fail("cannot put the receiver's own copy in place", dir, errno);
  }
  close(dir_fd);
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

// Stops a copy that passed a bound: the receiving rsync whole (the kernel ends its namespace with
// its first process; without one, finish_uid ends the rest) and root's remote shell, the relay,
// whose ssh ends once its pipes to rsync are closed.
void stop_copy(const Started& started, pid_t program) {
  kill(started.pid, SIGKILL);
  if (program > 0) kill(program, SIGKILL);
}

int remote(int argc, char** argv) {
  // remote FOLDER BUDGET FLOOR LOGIN HOST COUNT SHELL_WORD... RSYNC...
  if (argc < 9)
    fail("usage: copy_receiver remote FOLDER BUDGET FLOOR LOGIN HOST COUNT SHELL_WORD... RSYNC [ARGUMENT...]");
  std::string folder = argv[2], login = argv[5], host = argv[6];
  hx::CopyBounds bounds{byte_count(argv[3], "BUDGET"), byte_count(argv[4], "FLOOR")};
  char* end = nullptr;
  long count = strtol(argv[7], &end, 10);
  if (!end || *end || count <= 0 || count > argc - 9) fail("no remote shell before rsync's words");
  std::vector<std::string> shell(argv + 8, argv + 8 + count);
  char** rsync_argv = argv + 8 + count;

  prepare_shim();
  int claim = -1;
  unsigned uid = claim_uid(claim);
  int folder_fd = make_folder(folder, uid);
  Growth growth(folder_fd, bounds, false);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair", "", errno);
  int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0) fail("/dev/null", "", errno);
  Receiving receiving{uid, folder, folder_fd, {nothing, 1, 2}, pair[1], rsync_argv};
  Started receiver = start_receiver(receiving);
  close(pair[1]);
  close(nothing);

  int fds[2] = {-1, -1};
  std::vector<std::string> words;
  pid_t program = -1;
  if (read_request(pair[0], fds, words)) {
    // rsync names the login and host it was given; only what follows them is the remote command.
    size_t skip = words.size() >= 3 && words[0] == "-l" && words[1] == login && words[2] == host ? 3 : 0;
    if (!skip && login.empty() && !words.empty() && words[0] == host) skip = 1;
    if (!skip || words.size() <= skip) {
      stop_copy(receiver, -1);
      finish_uid(uid);
      fail("the receiving rsync asked for another host than the copy's");
    }
    std::vector<std::string> command = shell;
    if (!login.empty()) command.insert(command.end(), {"-l", login});
    command.push_back(host);
    command.insert(command.end(), words.begin() + static_cast<long>(skip), words.end());
    program = fork();
    if (program < 0) fail("fork", "", errno);
    if (program == 0) {
      // It stays in the receiver's group: sshpass gives it the terminal that ssh asks the
      // password on, which a background group could not read.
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
  int receiver_status = 0, verdict = 0;
  bool receiver_ended = false;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(-1, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      if (!verdict && (verdict = growth.check())) stop_copy(receiver, program);
      look_again();
      continue;
    }
    if (got == program) {
      // The shim leaves with the remote shell's code, as rsync's remote shell would have.
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      send(pair[0], &code, sizeof code, MSG_NOSIGNAL);
      program = -1;
    } else if (got == receiver.pid) {
      receiver_ended = true;
      receiver_status = status;
    }
    if (receiver_ended && program < 0) break;
  }
  close(pair[0]);
  if (verdict) say_ended(verdict, bounds);
  finish_uid(uid);
  close(folder_fd);
  close(claim);
  if (verdict) _exit(verdict);
  end_as(receiver_status);
}

// Waits for `started` (and, without namespaces, collects what it leaves), ending it once the copy
// passes its bounds; the code to leave with, or 0 and its status.
int wait_bounded(const Started& started, Growth& growth, int& status) {
  int verdict = 0;
  for (;;) {
    int got_status = 0;
    pid_t got = waitpid(-1, &got_status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("waitpid", "", errno);
    if (got == started.pid) {
      status = got_status;
      return verdict;
    }
    if (got == 0) {
      if (!verdict && (verdict = growth.check())) stop_copy(started, -1);
      look_again();
    }
  }
}

int local(int argc, char** argv) {
  // local BUDGET FLOOR FOLDER HOST rsync --server ...
  if (argc < 8 || strcmp(argv[6], "rsync") != 0 || strcmp(argv[7], "--server") != 0)
    fail("usage: copy_receiver local BUDGET FLOOR FOLDER HOST rsync --server [ARGUMENT...]");
  hx::CopyBounds bounds{byte_count(argv[2], "BUDGET"), byte_count(argv[3], "FLOOR")};
  int claim = -1;
  unsigned uid = claim_uid(claim);
  int folder_fd = make_folder(argv[4], uid);
  Growth growth(folder_fd, bounds, false);
  Receiving receiving{uid, argv[4], folder_fd, {0, 1, 2}, -1, argv + 6};
  Started receiver = start_receiver(receiving);
  int status = 0;
  int verdict = wait_bounded(receiver, growth, status);
  if (verdict) say_ended(verdict, bounds);
  finish_uid(uid);
  close(folder_fd);
  close(claim);
  if (verdict) _exit(verdict);
  end_as(status);
}

int watch(int argc, char** argv) {
  // watch FOLDER BUDGET FLOOR COMMAND...
  if (argc < 6) fail("usage: copy_receiver watch FOLDER BUDGET FLOOR COMMAND [ARGUMENT...]");
  hx::CopyBounds bounds{byte_count(argv[3], "BUDGET"), byte_count(argv[4], "FLOOR")};
  // The folder as the caller names it (root's own descriptor of a mailbox, say).
  int folder_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) fail("cannot open the folder", argv[2], errno);
  Growth growth(folder_fd, bounds, true);
  pid_t command = fork();
  if (command < 0) fail("fork", "", errno);
  if (command == 0) {
    setpgid(0, 0);
    execvp(argv[5], argv + 5);
    fail("cannot start", argv[5], errno);
  }
  setpgid(command, command);
  int status = 0, verdict = 0;
  for (;;) {
    pid_t got = waitpid(command, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("waitpid", "", errno);
    if (got == command) break;
    if (!verdict && (verdict = growth.check())) kill(-command, SIGKILL);
    look_again();
  }
  if (verdict) {
    say_ended(verdict, bounds);
    _exit(verdict);
  }
  end_as(status);
}

int first_of_check(void*) {
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10 + errno % 100);
  _exit(0);
}

// Makes the receiver's namespaces once, with nothing in them.
int check() {
  static std::vector<char> stack(kNamespaceStack);
  pid_t first = clone(first_of_check, stack.data() + stack.size(), kNamespaces | SIGCHLD, nullptr);
  int error = errno;
  if (first >= 0) {
    int status = wait_for(first);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    error = WIFEXITED(status) && WEXITSTATUS(status) >= 10 ? WEXITSTATUS(status) - 10 : 0;
  }
  printf("the kernel refuses root the mount and PID namespaces that confine a copy's receiver (%s): this server "
         "runs in a container without CAP_SYS_ADMIN, or behind a seccomp filter that refuses them\n",
         error ? strerror(error) : "its first process failed");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "shim") == 0) return shim(argc, argv);
  if (getuid() != 0) fail("runs as root only");
  if (argc >= 2 && strcmp(argv[1], "remote") == 0) return remote(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "local") == 0) return local(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "watch") == 0) return watch(argc, argv);
  if (argc == 2 && strcmp(argv[1], "check") == 0) return check();
  fail("usage: copy_receiver remote|local|watch|shim|check ...");
}
