// The link members of a tar stream, held as whole names: memory in proportion to the names,
// and one pass over a path for all its prefixes.
#include "hx_cpanel/link_names.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/random.h"

namespace hx::cpanel {
namespace {

constexpr uint64_t kPrime = (1ULL << 61) - 1;

uint64_t reduce(uint64_t value) {
  while (value >= kPrime) value -= kPrime;
  return value;
}

uint64_t multiply(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return reduce(static_cast<uint64_t>(product & kPrime) + static_cast<uint64_t>(product >> 61));
}

struct Component {
  std::string_view text;
  size_t end;  // where it ends in the path
};

// The components of a member's path as the kernel resolves them: empty ones and "." name
// nothing.
std::vector<Component> components(const std::string& path) {
  std::vector<Component> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    size_t length = slash - start;
    if (length > 0 && !(length == 1 && path[start] == '.'))
      parts.push_back({std::string_view(path).substr(start, length), slash});
    start = slash + 1;
  }
  return parts;
}

// What holding one name costs beside its bytes: the map's node (hash, string, next pointer and
// the allocator's header, 64 bytes) and its share of the bucket array, which while it grows is
// held twice (up to 32 bytes); a name longer than the string's own buffer takes a heap block of
// its own, with a header of its own. Measured: four million six-byte names grow the worker by
// about 100 bytes each at its peak.
constexpr size_t kEntryCost = 96;
constexpr size_t kInlineName = 15;
constexpr size_t kHeapBlockCost = 16;

size_t entry_cost(const std::string& name) {
  return name.size() + kEntryCost + (name.size() > kInlineName ? kHeapBlockCost : 0);
}

}  // namespace

LinkNames::LinkNames() {
  std::string seed = random_bytes(sizeof(uint64_t));
  uint64_t value;
  std::memcpy(&value, seed.data(), sizeof value);
  base_ = 256 + value % (kPrime - 512);
}

uint64_t LinkNames::step(uint64_t hash, unsigned char byte) const { return reduce(multiply(hash, base_) + byte + 1); }

void LinkNames::extend(uint64_t& hash, std::string& name, std::string_view component) const {
  if (!name.empty()) {
    hash = step(hash, '/');
    name += '/';
  }
  for (char c : component) hash = step(hash, static_cast<unsigned char>(c));
  name.append(component);
}

bool LinkNames::contains(uint64_t hash, const std::string& name) const {
  auto [first, last] = names_.equal_range(hash);
  for (auto entry = first; entry != last; ++entry)
    if (entry->second == name) return true;
  return false;
}

bool LinkNames::add(const std::string& path, size_t limit) {
  uint64_t hash = 0;
  std::string name;
  for (const Component& part : components(path)) extend(hash, name, part.text);
  if (name.empty() || contains(hash, name)) return true;  // the top is no link tar can make
  size_t cost = entry_cost(name);
  if (cost > limit - std::min(limit, cost_)) return false;
  cost_ += cost;
  names_.emplace(hash, std::move(name));
  return true;
}

bool LinkNames::holds(const std::string& path) const {
  if (names_.empty()) return false;
  uint64_t hash = 0;
  std::string name;
  for (const Component& part : components(path)) extend(hash, name, part.text);
  return !name.empty() && contains(hash, name);
}

std::optional<size_t> LinkNames::below(const std::string& path) const {
  if (names_.empty()) return std::nullopt;
  std::vector<Component> parts = components(path);
  uint64_t hash = 0;
  std::string name;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    extend(hash, name, parts[i].text);
    if (contains(hash, name)) return parts[i].end;
  }
  return std::nullopt;
}

}  // namespace hx::cpanel
