// Directories below a site's root made and owned without following a symbolic link, so that a
// link planted in the site's tree cannot aim them at another place.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace hx::import {

// An open descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& other) {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct SubDirectory {
  std::string path;      // the root, "/" and the normalised sub-path (the root alone when empty)
  bool created = false;  // whether the deepest directory was made here (and with it every missing one)
};

// The sub-path `relative` below `root`, "." and ".." resolved by name: an absolute one, or one
// that leads above the root, raises an error naming it.
std::string normalised_subpath(const std::string& relative);

// Opens the directories `parts` one below the other under `root`, each relative to its parent
// with O_NOFOLLOW, creating what is missing (mode 0777 less the umask); `made` is called with
// each directory created here, open. Returns the deepest one's descriptor (the root's when
// `parts` is empty), which the caller closes. A link or a non-directory on the way raises an
// error naming it, followed by `where`.
int open_below(const std::string& root, const std::vector<std::string>& parts, const std::string& where,
               const std::function<void(int fd, const std::string& path)>& made = {});

// Opens (creating what is missing, with mode 0777 less the umask) every directory of the
// normalised `relative` below `root`, each component opened relative to its parent with
// O_NOFOLLOW; a link or non-directory on the way raises an error. Every directory created here,
// the intermediate ones included, is given to `owner` (a user name, with its own group) through
// its open descriptor; existing ones are left as they are.
SubDirectory make_subdirectory(const std::string& root, const std::string& relative, const std::string& owner);

}  // namespace hx::import
