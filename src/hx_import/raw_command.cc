// Pumps a child's standard input, output and error on their raw descriptors with poll, so that
// neither side waits on a full pipe.
#include "hx_import/raw_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/process.h"

namespace hx::import {

RawResult run_raw(const std::vector<std::string>& argv, const std::optional<std::string>& input, const Env& env) {
  StartOptions options;
  options.env = env;
  options.stdin_pipe = input.has_value();
  std::unique_ptr<Process> child = runner().start(Command(argv), options);
  int in = input ? child->stdin_fd() : -1;
  int out = child->stdout_fd();
  int err = child->stderr_fd();
  if (in >= 0) fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
  RawResult result;
  size_t written = 0;
  if (in >= 0 && input->empty()) {
    child->close_stdin();
    in = -1;
  }
  char buffer[65536];
  while (in >= 0 || out >= 0 || err >= 0) {
    struct pollfd fds[3];
    int count = 0;
    for (int fd : {in, out, err})
      if (fd >= 0) fds[count++] = {fd, static_cast<short>(fd == in ? POLLOUT : POLLIN), 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      child->kill();
      child->wait();
      raise_errno("poll");
    }
    for (int i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in) {
        ssize_t n = write(fd, input->data() + written, input->size() - written);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A child that stops reading early gets no more; what it said and its status tell why.
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == input->size()) {
          child->close_stdin();
          in = -1;
        }
        continue;
      }
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        (fd == out ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        continue;
      }
      (fd == out ? out : err) = -1;
    }
  }
  if (in >= 0) child->close_stdin();
  result.code = child->wait();
  return result;
}

}  // namespace hx::import
