// The source server's shell as the Plesk readers use it: one command text at a time, with a
// time-out. The bindings put the caller's Remote object behind it.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace hx::maildns {

class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  // Runs `command` on the source and returns its result; raises when the run itself fails
  // (its time-out, an SSH client that cannot start).
  virtual CommandResult run(const std::string& command, double timeout) = 0;
  // The text of an error that run() raised, as the administrator reads it.
  virtual std::string error_text(const std::exception& error) const { return error.what(); }
  // False for an error that must stop the reader whatever it is doing (an interrupt).
  virtual bool recoverable(const std::exception& error) const { return true; }
};

// Which domains a reader returns: every domain, or those that `holds` accepts.
struct DomainFilter {
  bool all = true;
  std::function<bool(const std::string&)> holds;
  // The names the filter holds, when they can be listed: a reader then asks the source for those
  // domains alone. Otherwise it asks for every domain and keeps those that `holds` accepts.
  std::optional<std::vector<std::string>> names;
  bool keeps(const std::string& domain) const { return all || holds(domain); }
};

}  // namespace hx::maildns
