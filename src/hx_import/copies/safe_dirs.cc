// Sub-directories of a site made through descriptors: each component is opened below its parent
// with O_NOFOLLOW, created when missing, and each new one is chowned through its own fd.
#include "hx_import/copies/safe_dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/python_value.h"

namespace hx::import {
namespace {

// Splits on "/", dropping empty and "." parts; ".." removes the last kept part. For example,
// "a/./b/../c" gives ["a", "c"], and "a/../../x" raises because ".." finds nothing left to remove.
std::vector<std::string> components(const std::string& relative) {
  if (relative.find('\0') != std::string::npos)
    throw Error("subdirectory " + python_repr(relative) + " is not a valid path");
  if (!relative.empty() && relative[0] == '/')
    throw Error("subdirectory " + relative + " lies outside the site's directory");
  std::vector<std::string> parts;
  size_t start = 0;
  // The "<=" also reads the empty piece after a trailing slash. For an empty string it runs once
  // with an empty part, so the result is an empty list.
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

// Joins the parts with "/"; "", "." and "a/.." all give "".
std::string normalised_subpath(const std::string& relative) {
  std::string out;
  for (const auto& part : components(relative)) out += (out.empty() ? "" : "/") + part;
  return out;
}

int open_below(const std::string& root, const std::vector<std::string>& parts, const std::string& where,
               const std::function<void(int fd, const std::string& path)>& made) {
  // The root is this server's own path; what lies below it may belong to someone else.
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) raise_errno(root);
  std::string path = root;
  for (const auto& part : parts) {
    path += "/" + part;
    bool created = false;
    int fd = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // EEXIST is accepted because another process may make the folder between the failed open and
    // mkdirat. The second open keeps O_NOFOLLOW, so a link put there meanwhile is still refused.
    if (fd < 0 && errno == ENOENT) {
      if (mkdirat(dir.get(), part.c_str(), 0777) == 0)
        created = true;
      else if (errno != EEXIST)
        raise_errno(path);
      fd = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // O_NOFOLLOW gives ELOOP on a link, and O_DIRECTORY gives ENOTDIR on any other
      // non-directory.
      if (errno == ELOOP || errno == ENOTDIR) throw Error(path + " is a symbolic link or not a directory; " + where);
      raise_errno(path);
    }
    // The move-assignment closes the parent's descriptor, so only one is held at a time.
    dir = Fd(fd);
    if (created && made) made(dir.get(), path);
  }
  // The descriptor is released so that it outlives `dir`; the caller now owns it.
  return dir.release();
}

SubDirectory make_subdirectory(const std::string& root, const std::string& relative, const std::string& owner) {
  std::vector<std::string> parts = components(relative);
  SubDirectory result{root, false};
  for (const auto& part : parts) result.path += "/" + part;
  std::optional<std::pair<uid_t, gid_t>> owner_ids;
  // Every folder made here belongs to the site, the ones on the way to the deepest included.
  Fd dir(open_below(root, parts, "the FTP directory must lie inside the site's directory",
                    [&](int fd, const std::string& path) {
                      // The owner is looked up only when the first folder is made, so an unknown
                      // user raises an error only if something would be created.
                      if (!owner_ids) {
                        errno = 0;
                        struct passwd* user = getpwnam(owner.c_str());
                        if (!user) throw Error("the user " + owner + " does not exist on this server");
                        owner_ids.emplace(user->pw_uid, user->pw_gid);
                      }
                      if (fchown(fd, owner_ids->first, owner_ids->second) != 0) raise_errno(path);
                      // Callbacks run from the top down, so the deepest folder's call comes last
                      // and sets this field. If nothing was made, it stays false.
                      result.created = path == result.path;
                    }));
  return result;
}

}  // namespace hx::import
