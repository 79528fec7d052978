// The importer's operations as its host object offers them. The run loop and the website import
// call these through the object, so that an operation replaced on it (by a test, or by a later
// data operation) is the one that runs.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/json_file.h"

namespace hx::import {

using PathPairs = std::vector<std::pair<std::string, std::string>>;

// One failed item as the job log shows it: the error's message and its diagnostic trace.
struct Failure {
  std::string message;
  std::string trace;  // several lines, ending with the error's type and message and a line break
  bool site_missing = false;  // the item waits for its site: a warning, and not done
};

class Operations {
 public:
  virtual ~Operations() = default;
  // Calls the item operation `name` (do_sites, do_databases, ...) with one manifest item.
  virtual void item(const std::string& name, const json& item) = 0;
  virtual void create_site(const json& site, const std::string& domain, const std::string& path,
                           const std::string& php) = 0;
  virtual long long rewrite_paths(const std::string& root, const PathPairs& pairs) = 0;
  virtual std::vector<std::string> installed_php() = 0;
  // Describes the error in flight for the job log; an error that must not be caught as the
  // failure of one item (an interrupt) is raised again instead.
  virtual Failure describe(std::exception_ptr error, const std::string& operation) = 0;
};

}  // namespace hx::import
