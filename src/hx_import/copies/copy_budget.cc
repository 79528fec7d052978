// A copy's byte budget and the failure of a copy ended at it.
#include "hx_import/copies/copy_budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/disk_floor.h"
#include "base/error.h"

namespace hx::import {
namespace {

constexpr unsigned long long kMiB = 1ULL << 20;
constexpr unsigned long long kGiB = 1ULL << 30;
// What may have changed since the scan: a fifth of the site, at least this much (small sites,
// and the blocks that folders and small files take on another file system).
constexpr unsigned long long kLeastMargin = 64 * kMiB;

// Nothing when the entry names no size (a manifest of a scan that did not measure it).
std::optional<unsigned long long> measured_bytes(const json& entry) {
  if (!entry.is_object() || !entry.contains("size_mb") || !entry["size_mb"].is_number()) return std::nullopt;
  const json& size = entry["size_mb"];
  double megabytes = size.get<double>();
  if (!std::isfinite(megabytes) || megabytes <= 0) return 0;
  // Beyond any disk; keeps the sum below from overflowing.
  megabytes = std::min(megabytes, 1e12);
  return static_cast<unsigned long long>(std::ceil(megabytes * kMiB));
}

}  // namespace

std::string shown_size(unsigned long long bytes) {
  char text[64];
  if (bytes < kGiB)
    snprintf(text, sizeof text, "%llu MB", (bytes + kMiB - 1) / kMiB);
  else
    snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / kGiB);
  return text;
}

CopyBudget copy_budget(const json& entry, const std::string& place, const std::string& what) {
  CopyBudget budget;
  budget.place = place;
  std::optional<unsigned long long> measured = measured_bytes(entry);
  budget.measured = measured.value_or(0);
  unsigned long long wanted = measured ? *measured + std::max(*measured / 5, kLeastMargin) : ~0ULL;
  DiskRoom room;
  if (!disk_room(place, room)) {
    budget.bounds = {wanted, 0};
    return budget;
  }
  if (room.above_floor() == 0)
    throw Error(what + " not started: the file system of " + place + " has " + shown_size(room.free) +
                " free, not above its floor of " + shown_size(room.floor));
  budget.by_free_space = room.above_floor() < wanted;
  budget.bounds = {std::min(wanted, room.above_floor()), room.floor};
  return budget;
}

std::optional<std::string> copy_stopped(const CommandResult& copied, const CopyBudget& budget, const std::string& what) {
  std::string measured = "the scan measured " + shown_size(budget.measured);
  auto said = [&](const std::string& words) { return copied.err.find("copy_receiver: " + words) != std::string::npos; };
  if (copied.code == kCopyPastBudget || said(kCopyPastBudgetWords)) {
    if (budget.by_free_space)
      return what + " stopped: it grew past " + shown_size(budget.bounds.budget) + ", all the free space of " +
             budget.place + " above its floor of " + shown_size(budget.bounds.floor) + "; " + measured;
    return what + " stopped: it grew past " + shown_size(budget.bounds.budget) + ", " + measured;
  }
  if (copied.code == kCopyBelowFloor || said(kCopyBelowFloorWords))
    return what + " stopped: the free space of " + budget.place + " fell below its floor of " +
           shown_size(budget.bounds.floor) + "; " + measured;
  return std::nullopt;
}

}  // namespace hx::import
