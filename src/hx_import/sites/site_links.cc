// Symbolic links of a copied site, resolved as the kernel resolves them, over a map of the site's
// folders and links made on one walk; a second walk removes or repoints them through the open
// folders, so that a folder swapped for a link meanwhile cannot send a removal elsewhere.
#include "hx_import/sites/site_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/random.h"

namespace hx::import {
namespace {

// Links followed one through another before the kernel gives up (ELOOP).
constexpr int kMaxChain = 40;

// The name of a repointed link until it takes the old one's place: the prefix and random hex digits.
constexpr std::string_view kTemporaryPrefix = ".hx-link-";
constexpr size_t kTemporaryDigits = 12;

// The next name of `path` from `at` on, skipping empty names and "."; false at its end.
bool next_name(std::string_view path, size_t& at, std::string_view& name) {
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    name = path.substr(at, end - at);
    at = end;
    if (at < path.size()) ++at;
    if (!name.empty() && name != ".") return true;
  }
  return false;
}

std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> names;
  std::string_view name;
  for (size_t at = 0; next_name(path, at, name);) names.push_back(name);
  return names;
}

// Where `path` goes on once it has named `prefix`, or npos.
size_t after_names(std::string_view path, const std::vector<std::string_view>& prefix) {
  size_t at = 0;
  std::string_view name;
  for (std::string_view wanted : prefix)
    if (!next_name(path, at, name) || name != wanted) return std::string_view::npos;
  return at;
}

// 0 with the link's target, or the errno (EINVAL: not a link).
int read_link(int dir_fd, const std::string& name, std::string& target) {
  char buffer[PATH_MAX + 1];
  ssize_t length = readlinkat(dir_fd, name.c_str(), buffer, sizeof buffer);
  if (length < 0) return errno;
  if (static_cast<size_t>(length) >= sizeof buffer) return ENAMETOOLONG;
  target.assign(buffer, length);
  return 0;
}

enum class Verdict : unsigned char { unresolved, resolving, inside, outside, endless };

// A folder or a link of the site; regular files are not kept, a name that is neither counts as
// one that is missing.
struct Node {
  Node* parent = nullptr;
  bool link = false;
  std::string target;
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  // For a link, once resolved: where it leads (a folder of the map, and how many names below it
  // lead on through no folder of the map), how many links the kernel follows to get there, and
  // whether its target is to be rewritten.
  Verdict verdict = Verdict::unresolved;
  Node* place = nullptr;
  size_t beyond = 0;
  int links = 0;
  bool repoint = false;
  size_t below_old = 0;  // where a repointed target goes on below the old root it named
};

// The folder nodes of the walk's current way down, by depth.
class Way {
 public:
  explicit Way(Node& top) { nodes_.push_back(&top); }

  // The folder at `relative` ("/"-prefixed, "" for the top) is being walked; `make` adds it to
  // the map when missing. Its node, or nullptr when the map does not hold it.
  Node* enter(const std::string& relative, bool make) {
    if (relative.empty()) return nodes_.front();
    size_t depth = static_cast<size_t>(std::count(relative.begin(), relative.end(), '/'));
    nodes_.resize(depth);
    Node* parent = nodes_.back();
    Node* node = nullptr;
    if (parent) {
      std::string name = relative.substr(relative.rfind('/') + 1);
      auto found = parent->children.find(name);
      if (found != parent->children.end() && !found->second->link) {
        node = found->second.get();
      } else if (make && found == parent->children.end()) {
        auto made = std::make_unique<Node>();
        made->parent = parent;
        node = made.get();
        parent->children.emplace(std::move(name), std::move(made));
      }
    }
    nodes_.push_back(node);
    return node;
  }

  Node* current() const { return nodes_.back(); }

 private:
  std::vector<Node*> nodes_;
};

// Resolves links as the kernel does, each once: a link met on the way is resolved first (on a
// stack of its own, however long the chain), and its place taken from there.
class Resolver {
 public:
  Resolver(Node& top, const std::string& root, const std::vector<std::string>& old_roots)
      : top_(top), new_names_(names_of(root)) {
    for (const std::string& old_root : old_roots)
      if (!old_root.empty() && names_of(old_root) != new_names_) old_names_.push_back(names_of(old_root));
    // ".." above the site's folder and then the folder's own name comes back to it, where no one
    // but root can change what that name holds: the folder was opened as no link, and the one
    // that holds it is root's and writable by root alone.
    std::string above = "/";
    for (size_t i = 0; i + 1 < new_names_.size(); ++i) (above += new_names_[i]) += '/';
    struct stat st;
    if (!new_names_.empty() && stat(above.c_str(), &st) == 0 && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH)))
      own_name_ = new_names_.back();
  }

  Verdict resolve(Node& link) {
    if (link.verdict == Verdict::unresolved) begin(link);
    while (!stack_.empty()) step();
    return link.verdict;
  }

  // The target that a repointed link gets: the same names below the site's directory.
  std::string repointed(const Node& link, const std::string& root) const {
    std::string_view rest = std::string_view(link.target).substr(link.below_old);
    std::string target = root;
    std::string_view name;
    for (size_t at = 0; next_name(rest, at, name);) (target += '/') += name;
    if (link.target.back() == '/') target += '/';
    return target;
  }

 private:
  struct Frame {
    Node* link;
    size_t at;       // the next name of its target
    Node* folder;    // where its target has led so far
    size_t beyond;   // names below `folder` that lead through no folder of the map
    int links;       // links followed so far, itself included
  };

  void begin(Node& link) {
    link.verdict = Verdict::resolving;
    Frame frame{&link, 0, link.parent, 0, 1};
    if (!link.target.empty() && link.target[0] == '/') {
      // An absolute target names a path of the source, where it was made: inside through the
      // source's document root, whose place in the copy is the site's directory, or through the
      // site's own directory. Where one of the two holds the other (a source's /www/wwwroot and
      // this server's /www/wwwroot/x), the source's is meant: its /www/wwwroot/x/f is x/f of
      // the copy.
      size_t in_old = std::string_view::npos, deepest = 0;
      for (const std::vector<std::string_view>& old_names : old_names_) {
        size_t at = after_names(link.target, old_names);
        if (at != std::string_view::npos && (in_old == std::string_view::npos || old_names.size() > deepest)) {
          in_old = at;
          deepest = old_names.size();
        }
      }
      size_t in_new = in_old == std::string_view::npos ? after_names(link.target, new_names_) : std::string_view::npos;
      if (in_old == std::string_view::npos && in_new == std::string_view::npos) {
        link.verdict = Verdict::outside;
        return;
      }
      link.repoint = in_old != std::string_view::npos;
      if (link.repoint) link.below_old = in_old;
      size_t at = link.repoint ? in_old : in_new;
      frame.at = at;
      frame.folder = &top_;
    }
    stack_.push_back(frame);
  }

  void settle(Verdict verdict) {
    stack_.back().link->verdict = verdict;
    stack_.pop_back();
  }

  // One name of the deepest link's target. A name that is an unresolved link starts that link
  // and is read again once it is settled.
  void step() {
    Frame& frame = stack_.back();
    size_t at = frame.at;
    std::string_view name;
    if (!next_name(frame.link->target, at, name)) {
      Node& link = *frame.link;
      link.place = frame.folder;
      link.beyond = frame.beyond;
      link.links = frame.links;
      return settle(Verdict::inside);
    }
    if (name == "..") {
      if (frame.beyond) {
        --frame.beyond;
      } else if (frame.folder->parent) {
        frame.folder = frame.folder->parent;
      } else {
        // Above the site's folder: only back through its own name.
        std::string_view back;
        if (own_name_.empty() || !next_name(frame.link->target, at, back) || back != own_name_)
          return settle(Verdict::outside);
      }
      frame.at = at;
      return;
    }
    if (frame.beyond) {
      ++frame.beyond;
      frame.at = at;
      return;
    }
    auto found = frame.folder->children.find(std::string(name));
    if (found == frame.folder->children.end() || !found->second->link) {
      if (found == frame.folder->children.end())
        frame.beyond = 1;
      else
        frame.folder = found->second.get();
      frame.at = at;
      return;
    }
    Node& next = *found->second;
    switch (next.verdict) {
      case Verdict::unresolved:
        return begin(next);  // `frame` may move: nothing of it is used after this
      case Verdict::resolving:
        return settle(Verdict::endless);  // a loop
      case Verdict::inside:
        frame.links += next.links;
        if (frame.links > kMaxChain) return settle(Verdict::endless);
        frame.folder = next.place;
        frame.beyond = next.beyond;
        frame.at = at;
        return;
      default:
        return settle(next.verdict);
    }
  }

  Node& top_;
  std::vector<std::string_view> new_names_;
  std::vector<std::vector<std::string_view>> old_names_;
  std::string_view own_name_;  // "" where ".." above the site's folder leads out for good
  std::vector<Frame> stack_;
};

// The first walk: the map of folders and links.
class Survey : public TreeVisitor {
 public:
  Survey(const std::string& root, Node& top, WalkFailures& failures) : root_(root), way_(top), failures_(failures) {}

  void directory(int, const std::string& relative) override { way_.enter(relative, true); }

  void failed(const std::string& relative, int error) override { failures_.add(root_ + relative, error); }

  void entry(int dir_fd, const std::string& name, const std::string& directory, unsigned char type) override {
    if (type != DT_LNK && type != DT_UNKNOWN) return;
    std::string target;
    int error = read_link(dir_fd, name, target);
    if (error == EINVAL || error == ENOENT) return;
    if (error) return failures_.add(root_ + directory + "/" + name, error);
    Node* folder = way_.current();
    if (!folder) return;  // not a folder of the map: its links are all removed on the second walk
    auto link = std::make_unique<Node>();
    link->parent = folder;
    link->link = true;
    link->target = std::move(target);
    folder->children[name] = std::move(link);
    ++links;
  }

  long long links = 0;

 private:
  std::string root_;
  Way way_;
  WalkFailures& failures_;
};

// The second walk: each link kept, repointed or removed, through its open folder.
class Confine : public TreeVisitor {
 public:
  Confine(const std::string& root, Node& top, Resolver& resolver, SiteLinks& result)
      : root_(root), way_(top), resolver_(resolver), result_(result) {}

  void directory(int, const std::string& relative) override { way_.enter(relative, false); }

  void failed(const std::string& relative, int error) override { result_.failures.add(root_ + relative, error); }

  void entry(int dir_fd, const std::string& name, const std::string& directory, unsigned char type) override {
    if (type != DT_LNK && type != DT_UNKNOWN) return;
    std::string target;
    int error = read_link(dir_fd, name, target);
    if (error == EINVAL || error == ENOENT) return;
    std::string path = directory.substr(directory.empty() ? 0 : 1) + (directory.empty() ? "" : "/") + name;
    if (error) return result_.failures.add(root_ + "/" + path, error);
    Node* known = nullptr;
    if (Node* folder = way_.current()) {
      auto found = folder->children.find(name);
      if (found != folder->children.end() && found->second->link && found->second->target == target)
        known = found->second.get();
    }
    if (!known) return remove(dir_fd, name, path, target, "changed while the site was checked");
    Node& link = *known;
    switch (resolver_.resolve(link)) {
      case Verdict::inside:
        if (link.repoint) repoint(dir_fd, name, path, link);
        return;
      case Verdict::outside:
        return remove(dir_fd, name, path, target, "leads out of the site");
      default:
        return remove(dir_fd, name, path, target, "never ends (a loop, or more than 40 links one through another)");
    }
  }

 private:
  void remove(int dir_fd, const std::string& name, const std::string& path, const std::string& target,
              const std::string& reason) {
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
      if (errno != ENOENT) result_.failures.add(root_ + "/" + path, errno);
      return;
    }
    if (result_.removed.size() < SiteLinks::kRemovedKept) result_.removed.push_back({path, target, reason});
    ++result_.removed_count;
  }

  // A new link beside the old one takes its name in one step.
  void repoint(int dir_fd, const std::string& name, const std::string& path, const Node& link) {
    std::string temporary = std::string(kTemporaryPrefix) + random_hex(kTemporaryDigits);
    if (symlinkat(resolver_.repointed(link, root_).c_str(), dir_fd, temporary.c_str()) == 0) {
      if (renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == 0) {
        ++result_.repointed;
        return;
      }
      unlinkat(dir_fd, temporary.c_str(), 0);
    }
    // Left as it was, it would name the old path on this server.
    remove(dir_fd, name, path, link.target, "could not be pointed at the site's new directory");
  }

  std::string root_;
  Way way_;
  Resolver& resolver_;
  SiteLinks& result_;
};

}  // namespace

bool repoint_temporary(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits || !name.starts_with(kTemporaryPrefix)) return false;
  return std::all_of(name.begin() + kTemporaryPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

SiteLinks confine_links(const std::string& root, const std::vector<std::string>& old_roots) {
  SiteLinks result;
  Node top;
  Survey survey(root, top, result.failures);
  walk_tree(root, survey);
  if (survey.links == 0) return result;
  Resolver resolver(top, root, old_roots);
  Confine confine(root, top, resolver, result);
  walk_tree(root, confine);
  return result;
}

}  // namespace hx::import
