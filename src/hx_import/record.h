// Reading manifest records: a required field raises KeyError, an optional one takes a default.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json_file.h"

namespace hx::import {

inline const json& require(const json& record, const std::string& key) {
  if (!record.is_object() || !record.contains(key)) throw KeyError(key);
  return record[key];
}

// The field as text; `fallback` when it is missing, null or not text.
inline std::string text_or(const json& record, const std::string& key, const std::string& fallback = "") {
  if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return fallback;
  return record[key].get<std::string>();
}

inline std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace hx::import
