// A site's disk use, counted as du counts it, in one walk of the site's tree.
#include "hx_cpanel/disk_usage.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include "base/text.h"
#include "base/tree_walk.h"

namespace hx::cpanel {
namespace {

// One --exclude pattern, read as du reads it.
class Pattern {
 public:
  // Backslashes are undone only for a pattern without wildcards: each one keeps the character
  // after it, and a lone trailing backslash stays.
  explicit Pattern(const std::string& text) : text_(text), wild_(has_wildcards(text)) {
    if (wild_) return;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      plain_ += text[i];
    }
    slash_plain_ = "/" + plain_;
  }

  bool matches(const std::string& path) const {
    // Plain text matches the whole path or a tail after a slash, so "cache" matches "/site/cache"
    // but not "/site/mycache".
    if (!wild_) return path == plain_ || ends_with(path, slash_plain_);
    if (fnmatch(text_.c_str(), path.c_str(), 0) == 0) return true;
    // The pattern is also tried on every tail that starts after a "/" not followed by another "/",
    // and with flags 0 a "*" also matches "/".
    for (size_t i = 0; i < path.size(); ++i)
      if (path[i] == '/' && (i + 1 == path.size() || path[i + 1] != '/') &&
          fnmatch(text_.c_str(), path.c_str() + i + 1, 0) == 0)
        return true;
    return false;
  }

 private:
  static bool has_wildcards(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // An escaped character never counts as a wildcard, so "\*" stays plain text.
      if (c == '\\' && i + 1 < text.size())
        ++i;
      else if (c == '?' || c == '*' || c == '[' || c == ']')
        return true;
    }
    return false;
  }

  std::string text_;
  bool wild_;
  std::string plain_;        // without its backslashes
  std::string slash_plain_;  // "/" + plain_
};

class Usage : public TreeWalker {
 public:
  Usage(const std::string& top, const std::vector<Pattern>& patterns) : top_(top), patterns_(patterns) {}

  bool excluded(const std::string& path) const {
    for (const Pattern& pattern : patterns_)
      if (pattern.matches(path)) return true;
    return false;
  }

  void count(const struct stat& info) {
    // A non-directory with several names is counted only at the first name seen, keyed by device
    // and inode.
    if (!S_ISDIR(info.st_mode) && info.st_nlink > 1 && !linked_.insert({info.st_dev, info.st_ino}).second) return;
    blocks += info.st_blocks;
  }

  void directory(int fd, const std::string& path) override {
    struct stat info;
    // Only the top directory is counted here (its path is empty); every other directory is counted
    // from its parent's entries.
    if (path.empty() && fstat(fd, &info) == 0) count(info);
  }

  std::vector<std::string> entries(int fd, const std::string& path, const std::vector<TreeName>& names) override {
    std::vector<std::string> below;
    std::string base = path.empty() ? top_ : top_ + "/" + path;
    base += '/';
    const size_t base_size = base.size();
    for (const TreeName& entry : names) {
      base.resize(base_size);
      base += entry.name;
      if (excluded(base)) continue;
      struct stat info;
      // An entry that cannot be stat'ed is skipped, and so is anything below it.
      if (fstatat(fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      count(info);
      if (S_ISDIR(info.st_mode)) below.push_back(entry.name);
    }
    return below;
  }

  unsigned long long blocks = 0;  // of 512 bytes, as st_blocks counts them

 private:
  // These are references, so the walker must not outlive the path and patterns it was built with.
  const std::string& top_;
  const std::vector<Pattern>& patterns_;
  std::set<std::pair<dev_t, ino_t>> linked_;
};

}  // namespace

long long disk_usage_mb(const std::string& path, const std::vector<std::string>& patterns) {
  std::vector<Pattern> read(patterns.begin(), patterns.end());
  Usage usage(path, read);
  if (usage.excluded(path)) return 0;
  TreeWalkOptions options;
  options.same_file_system = false;  // du goes into every mount below
  if (!walk_tree(path, usage, options)) {
    // Not a directory (a link, say): du counts the entry itself.
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return 0;
    usage.count(info);
  }
  constexpr unsigned long long kMegabyte = 1 << 20;
  // Blocks of 512 bytes are rounded up to whole megabytes: 3000 blocks are 1,536,000 bytes, and
  // (1,536,000 + 1,048,575) / 1,048,576 gives 2.
  return static_cast<long long>((usage.blocks * 512 + kMegabyte - 1) / kMegabyte);
}

}  // namespace hx::cpanel
