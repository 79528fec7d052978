// The progress record's lists of what this job added to a local service (site folders, mail
// domains and mailboxes, FTP logins, DNS zones), so that a later attempt tells its own half-done
// work from what was there before.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::import {

inline bool listed(const json& progress, const std::string& list, const std::string& value) {
  if (!progress.is_object() || !progress.contains(list) || !progress[list].is_array()) return false;
  for (const auto& item : progress[list])
    if (item == value) return true;
  return false;
}

// Appends `value` once, creating the list when absent; the caller saves the record.
inline void enlist(json& progress, const std::string& list, const std::string& value) {
  if (!progress.contains(list) || !progress[list].is_array()) progress[list] = json::array();
  if (!listed(progress, list, value)) progress[list].push_back(value);
}

// Removes `value` from the list, where present; the caller saves the record.
inline void unlist(json& progress, const std::string& list, const std::string& value) {
  if (!progress.is_object() || !progress.contains(list) || !progress[list].is_array()) return;
  json kept = json::array();
  for (const auto& item : progress[list])
    if (item != value) kept.push_back(item);
  progress[list] = std::move(kept);
}

}  // namespace hx::import
