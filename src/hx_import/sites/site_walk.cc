// The importer's walks of copied trees, over the bounded walk of untrusted trees.
#include "hx_import/sites/site_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/python_value.h"
#include "base/text.h"
#include "base/tree_walk.h"

namespace hx::import {

void WalkFailures::add(const std::string& path, int error) {
  // As the host's OSError shows it; the path as a quoted text, so that no byte of it is a line break.
  if (count++ == 0)
    first_error = "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " + python_repr(decode_replace(path));
}

namespace {

class Visit : public hx::TreeWalker {
 public:
  explicit Visit(TreeVisitor& visitor) : visitor_(visitor) {}

  void directory(int fd, const std::string& path) override { visitor_.directory(fd, relative(path)); }

  void failed(const std::string& path, int error) override { visitor_.failed(relative(path), error); }

  std::vector<std::string> entries(int fd, const std::string& path, const std::vector<TreeName>& names) override {
    std::vector<std::string> subdirectories;
    std::vector<std::pair<const std::string*, unsigned char>> others;
    for (const TreeName& item : names) {
      unsigned char type = item.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
      }
      if (type == DT_DIR)
        subdirectories.push_back(item.name);
      else
        others.emplace_back(&item.name, type);
    }
    std::string directory = relative(path);
    for (const auto& [name, type] : others) visitor_.entry(fd, *name, directory, type);
    std::vector<std::string> entered;
    for (const auto& name : subdirectories)
      if (visitor_.enter(name)) entered.push_back(name);
    return entered;
  }

 private:
  static std::string relative(const std::string& path) { return path.empty() ? path : "/" + path; }
  TreeVisitor& visitor_;
};

}  // namespace

void walk_tree(const std::string& root, TreeVisitor& visitor) {
  Visit visit(visitor);
  // A copied site is one tree as its source had it; a folder it holds is walked wherever it lies.
  hx::TreeWalkOptions options;
  options.same_file_system = false;
  if (!hx::walk_tree(root, visit, options) && errno != ENOENT) visitor.failed("", errno);
}

}  // namespace hx::import
