// Descriptor-based tree walk without following symbolic links.
#include "hx_import/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace hx::import {
namespace {

void walk_directory(int fd, const std::string& relative, TreeVisitor& visitor) {
  visitor.directory(fd, relative);
  int listing_fd = dup(fd);
  if (listing_fd < 0) return;
  DIR* dir = fdopendir(listing_fd);
  if (!dir) {
    close(listing_fd);
    return;
  }
  // The listing is read whole before any entry is visited: a visitor that replaces files by
  // rename must not meet its own new names in the same listing.
  std::vector<std::string> subdirectories;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = item->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR)
      subdirectories.push_back(std::move(name));
    else
      entries.emplace_back(std::move(name), type);
  }
  closedir(dir);
  for (const auto& [name, type] : entries) visitor.entry(fd, name, relative, type);
  for (const auto& name : subdirectories) {
    if (!visitor.enter(name)) continue;
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    walk_directory(child, relative + "/" + name, visitor);
    close(child);
  }
}

}  // namespace

void walk_tree(const std::string& root, TreeVisitor& visitor) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  walk_directory(fd, "", visitor);
  close(fd);
}

}  // namespace hx::import
