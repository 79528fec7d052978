// Sub-directories of a site made through descriptors: each component is opened below its parent
// with O_NOFOLLOW, created when missing, and each new one is chowned through its own fd.
#include "hx_import/safe_dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hx::import {
namespace {

// Owns one descriptor and closes it when destroyed. Move assignment closes the one it holds first,
// so `dir = Fd(fd)` releases the parent's descriptor as the walk goes one level down.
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

 private:
  int fd_;
};

// Splits on "/" and drops empty and "." parts, while ".." removes the name before it. For example,
// "a/./b/../c" gives {"a", "c"}, and "a/../.." raises. An empty string gives no parts.
std::vector<std::string> components(const std::string& relative) {
  if (relative.find('\0') != std::string::npos) throw Error("subdirectory " + relative + " is not a valid path");
  if (!relative.empty() && relative[0] == '/')
    throw Error("subdirectory " + relative + " lies outside the site's directory");
  std::vector<std::string> parts;
  size_t start = 0;
  // The `<=` also visits the part after the last "/", and that part is empty when the path ends
  // with one.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) throw Error("subdirectory " + relative + " lies outside the site's directory");
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Both "" and "./" give "", which is the root itself.
std::string normalised_subpath(const std::string& relative) {
  std::string out;
  for (const auto& part : components(relative)) out += (out.empty() ? "" : "/") + part;
  return out;
}

SubDirectory make_subdirectory(const std::string& root, const std::string& relative, const std::string& owner) {
  std::vector<std::string> parts = components(relative);
  // The path starts as the root and grows by one component each round.
  SubDirectory result{root, false};
  std::optional<std::pair<uid_t, gid_t>> owner_ids;
  // The site's root is aaPanel's own path; what lies below it belongs to the site.
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) raise_errno(root);
  for (const auto& part : parts) {
    result.path += "/" + part;
    bool made = false;
    int fd = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // EEXIST means the directory appeared between the open and the mkdir; the second openat then
    // takes whatever is there.
    if (fd < 0 && errno == ENOENT) {
      if (mkdirat(dir.get(), part.c_str(), 0777) == 0)
        made = true;
      else if (errno != EEXIST)
        raise_errno(result.path);
      fd = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // O_NOFOLLOW makes a link fail with ELOOP, and a file in the way fails with ENOTDIR.
      if (errno == ELOOP || errno == ENOTDIR)
        throw Error(result.path + " is a symbolic link or not a directory; the FTP directory must lie inside the "
                                  "site's directory");
      raise_errno(result.path);
    }
    dir = Fd(fd);
    // This is overwritten each round, so it ends up telling only about the deepest component.
    result.created = made;
    if (made) {
      // The user is looked up once, and only when something is made, so an existing tree never
      // needs the owner to exist.
      if (!owner_ids) {
        struct passwd* user = getpwnam(owner.c_str());
        if (!user) throw Error("the user " + owner + " does not exist on this server");
        owner_ids.emplace(user->pw_uid, user->pw_gid);
      }
      if (fchown(dir.get(), owner_ids->first, owner_ids->second) != 0) raise_errno(result.path);
    }
  }
  return result;
}

}  // namespace hx::import
