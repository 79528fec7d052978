// The names of the link members that a tar stream has made so far, and whether a later path
// passes through one of them: whole names, each looked up once per proper prefix of a path.
// Each name is charged what it costs to hold, its bookkeeping included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hx::cpanel {

class LinkNames {
 public:
  LinkNames();

  // Records the link member `path`; false (and nothing recorded) when that would take the
  // memory of the record past `limit` bytes in all.
  bool add(const std::string& path, size_t limit);

  // Whether `path`, as the kernel resolves it, is a recorded name.
  bool holds(const std::string& path) const;

  // Where, in `path`, the first recorded link that a component before its last names ends, or
  // nothing.
  std::optional<size_t> below(const std::string& path) const;

 private:
  uint64_t step(uint64_t hash, unsigned char byte) const;
  // Appends a component to a name and its hash.
  void extend(uint64_t& hash, std::string& name, std::string_view component) const;
  bool contains(uint64_t hash, const std::string& name) const;

  // Names as the kernel resolves them (no empty or "." components), filed by a polynomial hash
  // whose base is drawn for each stream, so that no archive can be made whose names collide.
  std::unordered_multimap<uint64_t, std::string> names_;
  uint64_t base_;
  size_t cost_ = 0;  // what the record holds, in bytes of memory
};

}  // namespace hx::cpanel
