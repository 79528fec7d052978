// The remote shell that rsync runs for a copy from a source, in front of the ssh that carries it:
//
//   copy_relay IDLE_SECONDS PROGRAM [ARGUMENT...]
//
// It runs PROGRAM (ssh, found along PATH) with pipes for its standard input and output and
// relays between them and its own, and it leaves as PROGRAM left. rsync's own time-out covers
// only the file list and the transfer; once the source's side has stopped, rsync waits for its
// remote shell without a limit, and ssh for a channel that a stopped process on the source may
// hold open for good. So the relay bounds the copy as a whole: when nothing has arrived from
// PROGRAM for IDLE_SECONDS, in whatever phase (the login, the file list, the transfer, the wait
// for the end), it says so on its error output, kills PROGRAM and ends with kSourceStoppedCode;
// rsync then fails the copy.
//
// The bytes move between the descriptors by splice(2) where the kernel can (one end of each flow
// is the relay's own pipe to PROGRAM), so that the copy's data is not copied through the relay's
// memory; otherwise through a buffer, by read and write.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "base/copy_relay.h"

namespace {

constexpr size_t kBufferSize = 256 * 1024;

double now() {
  struct timespec clock;
  clock_gettime(CLOCK_MONOTONIC, &clock);
  return static_cast<double>(clock.tv_sec) + clock.tv_nsec / 1e9;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// How much one splice moves at most.
constexpr size_t kSpliceSize = 1024 * 1024;

// Bytes on their way from one descriptor to another.
struct Flow {
  int from;
  int to;
  std::vector<char> buffer = std::vector<char>(kBufferSize);
  size_t start = 0, end = 0;
  bool ended = false;  // `from` is at its end
  // Whether the bytes move by splice; once the kernel refuses it for this pair, by the buffer.
  bool splicing = true;
  // Spliced bytes wait in `from` for room in `to`.
  bool waiting = false;
  bool held() const { return start < end || waiting; }
};

// What one splice of `flow` did: bytes moved, the end of `from`, a full `to`, a failure of `to`,
// or a pair that the kernel cannot splice.
enum class Spliced { Moved, Ended, Full, Failed, Unsupported };

// Of a failed splice, whether the failure was the writing end's: its reader has gone.
bool reader_gone() { return errno == EPIPE || errno == ECONNRESET; }

Spliced splice_once(Flow& flow) {
  ssize_t n = splice(flow.from, nullptr, flow.to, nullptr, kSpliceSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n > 0) return Spliced::Moved;
  if (n == 0) return Spliced::Ended;
  if (errno == EAGAIN || errno == EINTR) return Spliced::Full;
  if (errno == EINVAL || errno == ENOSYS) return Spliced::Unsupported;
  return Spliced::Failed;
}

[[noreturn]] void stopped(pid_t program, int idle_seconds) {
  fprintf(stderr, "copy_relay: %s: nothing arrived for %d seconds; the copy was ended\n",
          hx::kSourceStoppedWords.c_str(), idle_seconds);
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  _exit(hx::kSourceStoppedCode);
}

[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  _exit(128 + WTERMSIG(status));
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  long idle_seconds = argc >= 3 ? strtol(argv[1], &end, 10) : 0;
  if (argc < 3 || !end || *end || idle_seconds <= 0) {
    fprintf(stderr, "usage: copy_relay IDLE_SECONDS PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  int to_program[2], from_program[2];
  if (pipe2(to_program, O_CLOEXEC) != 0 || pipe2(from_program, O_CLOEXEC) != 0) {
    perror("copy_relay: pipe");
    return 125;
  }
  pid_t program = fork();
  if (program < 0) {
    perror("copy_relay: fork");
    return 125;
  }
  if (program == 0) {
    dup2(to_program[0], 0);
    dup2(from_program[1], 1);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "copy_relay: %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  close(to_program[0]);
  close(from_program[1]);
  // A reader that has gone is seen as an error of the write, not as the relay's end.
  signal(SIGPIPE, SIG_IGN);
  // What arrives from the source counts; what rsync sends it does not.
  Flow arriving{from_program[0], 1};
  Flow leaving{0, to_program[1]};
  for (int fd : {0, 1, to_program[1], from_program[0]}) set_nonblocking(fd);

  const int idle_ms = static_cast<int>(idle_seconds) * 1000;
  double last_arrival = now();
  bool leaving_open = true;
  while (!(arriving.ended && !arriving.held())) {
    struct pollfd watched[2];
    Flow* flows[2];
    int count = 0;
    for (Flow* flow : {&arriving, &leaving}) {
      if (flow == &leaving && !leaving_open) continue;
      if (flow->held())
        watched[count] = {flow->to, POLLOUT, 0};
      else if (!flow->ended)
        watched[count] = {flow->from, POLLIN, 0};
      else
        continue;
      flows[count++] = flow;
    }
    int left = idle_ms - static_cast<int>((now() - last_arrival) * 1000);
    if (left <= 0) stopped(program, static_cast<int>(idle_seconds));
    int ready = poll(watched, static_cast<nfds_t>(count), left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) stopped(program, static_cast<int>(idle_seconds));
    for (int i = 0; i < count; ++i) {
      if (!watched[i].revents) continue;
      Flow& flow = *flows[i];
      if (flow.splicing) {
        Spliced done = splice_once(flow);
        if (done == Spliced::Unsupported) {
          flow.splicing = flow.waiting = false;
          continue;
        }
        if (done == Spliced::Full) {
          // Ready to read and nothing moved: `to` has no room; or, waiting for room, the room
          // was taken again. Either way the bytes wait in `from` until `to` takes them.
          flow.waiting = true;
          continue;
        }
        flow.waiting = false;
        if (done == Spliced::Moved) {
          // While rsync is slow to take what arrived, the source is not what the copy waits for.
          if (&flow == &arriving) last_arrival = now();
          continue;
        }
        if (done == Spliced::Failed && &flow == &arriving && reader_gone()) {
          // rsync has gone: nothing more reaches it.
          kill(program, SIGKILL);
          int status = 0;
          waitpid(program, &status, 0);
          _exit(1);
        }
        // The end of `from` (a failure to read it ends it too, as for read), or a source that no
        // longer hears from rsync.
        if (done == Spliced::Ended || !reader_gone()) flow.ended = true;
        if (&flow == &leaving) {
          leaving_open = false;
          close(flow.to);
        }
        continue;
      }
      if (flow.held()) {
        ssize_t n = write(flow.to, flow.buffer.data() + flow.start, flow.end - flow.start);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) {
          // rsync has gone: nothing more reaches it. The source no longer hears from rsync.
          if (&flow == &arriving) {
            kill(program, SIGKILL);
            int status = 0;
            waitpid(program, &status, 0);
            _exit(1);
          }
          leaving_open = false;
          close(flow.to);
          continue;
        }
        flow.start += static_cast<size_t>(n);
        // While rsync is slow to take what arrived, the source is not what the copy waits for.
        if (&flow == &arriving) last_arrival = now();
        if (!flow.held()) flow.start = flow.end = 0;
        if (!flow.held() && flow.ended && &flow == &leaving) {
          leaving_open = false;
          close(flow.to);
        }
        continue;
      }
      ssize_t n = read(flow.from, flow.buffer.data(), flow.buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        flow.ended = true;
        // rsync's end of its output is passed on, so that the source sees it too.
        if (&flow == &leaving) {
          leaving_open = false;
          close(flow.to);
        }
        continue;
      }
      flow.start = 0;
      flow.end = static_cast<size_t>(n);
      if (&flow == &arriving) last_arrival = now();
    }
  }
  // Everything from the source has been handed on: rsync sees the end, and the program's own
  // end is awaited under the same limit.
  close(1);
  for (;;) {
    int status = 0;
    pid_t got = waitpid(program, &status, WNOHANG);
    if (got == program) end_as(status);
    if (got < 0 && errno != EINTR) _exit(125);
    if (now() - last_arrival >= static_cast<double>(idle_seconds)) stopped(program, static_cast<int>(idle_seconds));
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}
