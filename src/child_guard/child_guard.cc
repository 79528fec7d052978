// The guard in front of every command that a job's worker starts, so that the command ends with
// its worker, whole, whatever ends the worker:
//
//   child_guard WORKER_PID STATUS_FD PROGRAM [ARGUMENT...]
//
// The guard leads a session of its own and runs PROGRAM (found along PATH) as the one child of
// the first process of a PID namespace of its own, and leaves as PROGRAM left: the same exit
// code, or ended by the same signal. The kernel ends every process of a namespace once its first
// process has ended, whatever they fork and in whatever sessions, and nothing can leave it; so
// the command's end, the guard's, or one SIGKILL of the guard's group ends the whole tree. The
// guard holds a parent-death signal, which the kernel sends without any help of the worker's:
// the guard is sent SIGTERM when the worker ends. SIGTERM, from there or from a runner whose
// time-out passed, stops the command: the namespace's first process sends SIGTERM to every
// process in it (so that rsync keeps a partial file for the next attempt: its receiver renames
// it only after the command has ended) and ends, and the rest with it, once they have all ended,
// or kStopGraceSeconds later.
//
// Where the kernel makes no namespace (no CAP_SYS_ADMIN), the guard says so once in the job's log
// and keeps the tree together as a subreaper instead: it adopts what the command leaves, and a
// stop freezes the tree below it from the top down before it kills it, so that nothing in it can
// fork meanwhile; there a command that leaves processes behind keeps them running.
//
// STATUS_FD is the write end of a pipe, closed without a word once PROGRAM runs; when PROGRAM
// cannot be started, the errno of the attempt is written to it first, as one native int.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <unordered_set>
#include <vector>

#include "base/child_guard.h"
#include "base/job_lock_fd.h"

using hx::kStopEndSeconds;
using hx::kStopGraceSeconds;

namespace {

// How long the guard may spend freezing the tree below it before it kills what it froze, well
// within the kStopEndSeconds that the runner gives it.
constexpr double kFreezeSeconds = 1.0;
static_assert(kFreezeSeconds < kStopEndSeconds - 0.5);

// How many times the guard kills its children at the end of a stop, 10 ms apart, for what it
// could not freeze in time to be adopted and killed in turn.
constexpr int kKillRounds = 10;

double seconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

bool read_number(const char* text, long& value) {
  char* end = nullptr;
  errno = 0;
  value = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= 0;
}

void report(int fd, int error) {
  const char* bytes = reinterpret_cast<const char*>(&error);
  size_t done = 0;
  while (done < sizeof error) {
    ssize_t n = write(fd, bytes + done, sizeof error - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Starts `argv` as the host's subprocess does: a name without "/" is looked for along PATH (or
// /bin:/usr/bin), and each candidate is executed as it is, never handed to a shell as a script.
// Returns the errno of the first attempt that failed otherwise than by a missing file.
int execute(char** argv) {
  const char* name = argv[0];
  if (strchr(name, '/')) {
    execv(name, argv);
    return errno;
  }
  const char* path = getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  int first = 0;
  size_t name_size = strlen(name);
  for (const char* start = path;; ) {
    const char* end = strchr(start, ':');
    size_t dir_size = end ? static_cast<size_t>(end - start) : strlen(start);
    char candidate[PATH_MAX];
    if (dir_size + 1 + name_size < sizeof candidate) {
      memcpy(candidate, start, dir_size);
      size_t at = dir_size;
      if (dir_size > 0 && candidate[dir_size - 1] != '/') candidate[at++] = '/';
      memcpy(candidate + at, name, name_size + 1);
      execv(candidate, argv);
      if (errno != ENOENT && errno != ENOTDIR && first == 0) first = errno;
    }
    if (!end) break;
    start = end + 1;
  }
  return first ? first : ENOENT;
}

// Leaves as the child left.
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  int signal_number = WTERMSIG(status);
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  kill(getpid(), signal_number);
  _exit(128 + signal_number);
}

// Collects every child of the guard that has ended: the command's, and those it left behind,
// which the guard adopts. `status` gets the command's once it has ended. False once the guard has
// no child left.
bool reap(pid_t child, bool& child_ended, int& status) {
  for (;;) {
    int got_status = 0;
    pid_t pid = waitpid(-1, &got_status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return !(pid < 0 && errno == ECHILD);
    if (pid == child) {
      child_ended = true;
      status = got_status;
    }
  }
}

// Waits at most `seconds` for SIGTERM or a child's end, then collects what has ended: false once
// the guard has no child left.
bool await_children(pid_t child, const sigset_t& awaited, double seconds, bool& stop, bool& child_ended,
                    int& status) {
  struct timespec left;
  left.tv_sec = static_cast<time_t>(seconds);
  left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
  int got = sigtimedwait(&awaited, nullptr, &left);
  if (got == SIGTERM) stop = true;
  return reap(child, child_ended, status);
}

// The state letter of /proc/PID/stat or /proc/PID/task/TID/stat, 0 when it cannot be read. The
// stat line is "pid (name) state ppid pgrp ...", where the name may hold anything, ")" included.
char read_stat(const char* path, long* parent = nullptr, long* group = nullptr) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* after_name = strrchr(text, ')');
  char state = 0;
  long parent_pid = 0, group_id = 0;
  if (!after_name || sscanf(after_name + 1, " %c %ld %ld", &state, &parent_pid, &group_id) != 3) return 0;
  if (parent) *parent = parent_pid;
  if (group) *group = group_id;
  return state;
}

// Whether some thread of the process `pid` is in none of the `states`. A process whose main thread
// has ended shows that thread's state, a zombie's, while its other threads still run.
bool some_thread_outside(long pid, const char* states) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/task", pid);
  DIR* tasks = opendir(path);
  if (!tasks) return false;
  bool found = false;
  while (const dirent* entry = readdir(tasks)) {
    long thread = 0;
    if (!read_number(entry->d_name, thread)) continue;
    char stat_path[96];
    snprintf(stat_path, sizeof stat_path, "/proc/%ld/task/%ld/stat", pid, thread);
    char state = read_stat(stat_path);
    if (state && !strchr(states, state)) {
      found = true;
      break;
    }
  }
  closedir(tasks);
  return found;
}

// A process that has ended, or is ending, in every thread.
bool ended(long pid, char state) { return strchr("ZXx", state) && !some_thread_outside(pid, "ZXx"); }

// A process stopped, or ended, in every thread: it can fork no more.
bool frozen(long pid) { return !some_thread_outside(pid, "TtZXx"); }

struct Entry {
  pid_t pid;
  pid_t parent;
  pid_t group;
};

// The processes that run (in some thread), with their parents and groups.
std::vector<Entry> running_processes() {
  std::vector<Entry> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = readdir(proc)) {
    long pid = 0, parent = 0, group = 0;
    if (!read_number(entry->d_name, pid)) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    char state = read_stat(path, &parent, &group);
    if (!state || ended(pid, state)) continue;
    found.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent), static_cast<pid_t>(group)});
  }
  closedir(proc);
  return found;
}

// Sends `signal_number` to every child of the guard that still runs, or only to those that left
// its group (`outside_group`): the command, and what the command left behind, which the guard
// adopted. A child, even one that has ended, keeps its pid until the guard collects it, so no
// other process is reached. Returns how many were sent the signal.
int signal_children(int signal_number, bool outside_group) {
  const pid_t self = getpid(), own_group = getpgrp();
  int sent = 0;
  for (const Entry& process : running_processes()) {
    if (process.parent != self || (outside_group && process.group == own_group)) continue;
    if (kill(process.pid, signal_number) == 0) ++sent;
  }
  return sent;
}

// Stops every process below the guard, from the top down, and kills them once none is left
// that runs: a chain of any depth, in sessions of its own, ends at once, and one that forks
// all the time cannot outgrow the stop. Each process is reached only through a parent that can
// no longer collect it (the guard, which collects nothing meanwhile, or one that is frozen), so
// its pid is still its own. What could not be frozen within kFreezeSeconds is left to the
// rounds of kills that follow.
void freeze_and_kill() {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t self = getpid();
  std::unordered_set<pid_t> stopped;
  std::vector<pid_t> order;
  while (seconds_since(start) < kFreezeSeconds) {
    std::vector<pid_t> level;
    for (const Entry& process : running_processes())
      if ((process.parent == self || stopped.count(process.parent)) && !stopped.count(process.pid))
        level.push_back(process.pid);
    if (level.empty()) break;
    for (pid_t pid : level) {
      kill(pid, SIGSTOP);
      stopped.insert(pid);
      order.push_back(pid);
    }
    // A process stops once each of its threads has taken the signal; one that waits in the
    // kernel for a child of vfork stops only after it, and is taken as it is at the deadline.
    for (pid_t pid : level) {
      while (!frozen(pid) && seconds_since(start) < kFreezeSeconds) {
        struct timespec pause = {0, 500 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  for (pid_t pid : order) kill(pid, SIGKILL);
}

[[noreturn]] void stop_group(pid_t child, bool child_ended, const sigset_t& awaited) {
  // The guard's own SIGTERM stays blocked and is never acted on again. What left the group
  // (a session of its own) is asked too, once the guard has adopted it.
  killpg(0, SIGTERM);
  signal_children(SIGTERM, true);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool stop = false;
  int status = 0;
  // The child's end is not the command's: rsync's receiver, for one, keeps its partial file only
  // after the child has gone, so the guard waits for every process it adopted too.
  for (;;) {
    double passed = seconds_since(start);
    if (passed >= kStopGraceSeconds) break;
    double wait = kStopGraceSeconds - passed;
    if (!await_children(child, awaited, wait < 0.2 ? wait : 0.2, stop, child_ended, status)) break;
  }
  // Whatever the child left goes too, in or out of the group; then the group, and the guard with it.
  freeze_and_kill();
  for (int round = 0; round < kKillRounds && signal_children(SIGKILL, false) > 0; ++round) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    reap(child, child_ended, status);
  }
  killpg(0, SIGKILL);
  _exit(128 + SIGKILL);
}


// The guard holds none of the command's pipes: their ends are the child's alone.
void drop_standard_descriptors() {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) return;
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  if (null > 2) close(null);
}

void write_status(int fd, int status) { report(fd, status); }

// The signal dispositions and mask of the worker, which the command gets back.
struct Inherited {
  struct sigaction term, child;
  sigset_t mask;
};

// Runs the command as its one child and does what it needs no more: the namespace's first
// process. It ends once the command has, and the kernel ends the rest of the namespace with it;
// on SIGTERM it asks every process in the namespace to end, and ends once none is left or
// kStopGraceSeconds have passed. The command's wait status goes to the guard over `link`.
[[noreturn]] void first_process(char** argv, int status_pipe, int link, const sigset_t& awaited,
                                const Inherited& inherited) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The guard, which holds the other end and never writes, may have ended before the line above.
  struct pollfd peer = {link, POLLIN, 0};
  if (poll(&peer, 1, 0) != 0) _exit(125);
  // The kernel hands a namespace's first process no signal from outside that it would handle
  // by default: a handler of its own (never run while the signal waits in the mask) takes it.
  struct sigaction noted = {};
  noted.sa_handler = [](int) {};
  sigemptyset(&noted.sa_mask);
  sigaction(SIGTERM, &noted, nullptr);

  pid_t child = fork();
  if (child < 0) {
    report(status_pipe, errno);
    _exit(127);
  }
  if (child == 0) {
    sigaction(SIGTERM, &inherited.term, nullptr);
    sigaction(SIGCHLD, &inherited.child, nullptr);
    sigprocmask(SIG_SETMASK, &inherited.mask, nullptr);
    close(link);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != 1) _exit(127);
    report(status_pipe, execute(argv + 3));
    _exit(127);
  }
  close(status_pipe);
  drop_standard_descriptors();

  bool child_ended = false;
  int status = 0;
  for (;;) {
    bool stop = false;
    await_children(child, awaited, 1.0, stop, child_ended, status);
    if (stop) break;
    if (child_ended) {
      write_status(link, status);
      _exit(0);
    }
  }
  // Every process of the namespace but this one.
  kill(-1, SIGTERM);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    double passed = seconds_since(start);
    if (passed >= kStopGraceSeconds) break;
    double wait = kStopGraceSeconds - passed;
    bool stop = false;
    if (!await_children(child, awaited, wait < 0.2 ? wait : 0.2, stop, child_ended, status)) break;
  }
  if (child_ended) write_status(link, status);
  _exit(0);
}

// The guard with the namespace made: it waits for the namespace's first process, hands a stop on
// to it, and leaves as the command left. A stop ends the guard by SIGKILL, as the runner's kill
// would.
[[noreturn]] void guard_namespace(char** argv, int status_pipe, const sigset_t& awaited, const Inherited& inherited) {
  int link[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) {
    report(status_pipe, errno);
    _exit(127);
  }
  pid_t first = fork();
  if (first < 0) {
    report(status_pipe, errno);
    _exit(127);
  }
  if (first == 0) {
    close(link[0]);
    first_process(argv, status_pipe, link[1], awaited, inherited);
  }
  close(link[1]);
  close(status_pipe);
  drop_standard_descriptors();

  bool stopping = false;
  struct timespec stop_start = {};
  for (;;) {
    bool stop = false;
    bool first_ended = false;
    int first_status = 0;
    await_children(first, awaited, stopping ? 0.2 : 1.0, stop, first_ended, first_status);
    if (stop && !stopping) {
      stopping = true;
      clock_gettime(CLOCK_MONOTONIC, &stop_start);
      kill(first, SIGTERM);
    }
    if (first_ended) {
      if (stopping) {
        killpg(0, SIGKILL);
        _exit(128 + SIGKILL);
      }
      int status = 0;
      ssize_t got = recv(link[0], &status, sizeof status, MSG_WAITALL);
      if (got == static_cast<ssize_t>(sizeof status)) end_as(status);
      // No word of the command: the first process failed to start it, or was killed.
      end_as(first_status);
    }
    if (stopping && seconds_since(stop_start) >= kStopGraceSeconds + 1.0) kill(first, SIGKILL);
  }
}

// Appends to the job's log, once per job, that its commands run without a namespace of their
// own. The job's directory is the one of the lock that the worker hands on.
void note_without_namespace(int error) {
  const char* value = getenv(hx::kJobLockVariable);
  long fd = 0;
  if (!value || !read_number(value, fd)) return;
  char proc_path[64], target[PATH_MAX];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%ld", fd);
  ssize_t size = readlink(proc_path, target, sizeof target - 1);
  if (size <= 0) return;
  target[size] = '\0';
  size_t name_size = strlen(hx::WORKER_LOCK);
  if (static_cast<size_t>(size) <= name_size || strcmp(target + size - name_size, hx::WORKER_LOCK) != 0) return;
  target[size - name_size] = '\0';
  char path[PATH_MAX + 64];
  snprintf(path, sizeof path, "%s/guard_without_namespace", target);
  int marker = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (marker < 0) return;
  close(marker);
  snprintf(path, sizeof path, "%s/job.log", target);
  int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (log < 0) return;
  char clock_text[16] = "";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) strftime(clock_text, sizeof clock_text, "%H:%M:%S", &local);
  char line[512];
  int length = snprintf(line, sizeof line,
                        "[%s] WARN  This server gives the job's commands no PID namespace of their own (%s): "
                        "a stopped command's processes are frozen and killed instead, which a command that "
                        "forks without end may outrun\n",
                        clock_text, strerror(error));
  if (length > 0) {
    ssize_t ignored = write(log, line, static_cast<size_t>(length) < sizeof line ? length : sizeof line - 1);
    (void)ignored;
  }
  close(log);
}

}  // namespace

int main(int argc, char** argv) {
  long worker = 0;
  long status_fd = 0;
  if (argc < 4 || !read_number(argv[1], worker) || !read_number(argv[2], status_fd)) return 125;
  int status_pipe = static_cast<int>(status_fd);
  fcntl(status_pipe, F_SETFD, FD_CLOEXEC);
  // Already so when the runner made the session; never a member of the caller's group.
  setsid();

  // Both signals wait in the mask for sigtimedwait, so none can pass between two looks; their
  // default handling makes sure the kernel keeps them pending rather than discarding them.
  struct sigaction by_default = {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  struct sigaction old_term, old_child;
  sigaction(SIGTERM, &by_default, &old_term);
  sigaction(SIGCHLD, &by_default, &old_child);
  sigset_t awaited, old_mask;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGTERM);
  sigaddset(&awaited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &awaited, &old_mask);

  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The worker may have ended before the line above: then nothing is started.
  if (getppid() != static_cast<pid_t>(worker)) {
    report(status_pipe, ESRCH);
    _exit(125);
  }
  const Inherited inherited = {old_term, old_child, old_mask};
  if (unshare(CLONE_NEWPID) == 0) guard_namespace(argv, status_pipe, awaited, inherited);
  note_without_namespace(errno);
  // What the child leaves behind becomes the guard's, for a stop to wait for it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  pid_t guard = getpid();
  pid_t child = fork();
  if (child < 0) {
    report(status_pipe, errno);
    _exit(127);
  }
  if (child == 0) {
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGCHLD, &old_child, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard) _exit(127);
    report(status_pipe, execute(argv + 3));
    _exit(127);
  }
  close(status_pipe);
  drop_standard_descriptors();

  // Left alone, the guard leaves as soon as the child has: what the child left behind goes on, as
  // it would have without the guard, and what of it ends meanwhile is collected.
  for (;;) {
    bool stop = false;
    bool child_ended = false;
    int status = 0;
    await_children(child, awaited, 1.0, stop, child_ended, status);
    if (stop) stop_group(child, child_ended, awaited);
    if (child_ended) end_as(status);
  }
}
