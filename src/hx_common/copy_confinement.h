// Whether a copy's receiver gets the mount and PID namespaces that confine it on this server, and
// the warning that says once, at the scan, what copies run with where it does not.
#pragma once

#include <optional>
#include <string>

namespace hx::common {

// Nothing where this server makes the receiver's namespaces; else why it does not, in the
// receiver's words.
std::optional<std::string> copies_without_namespaces();

// The scan's warning for that reason.
std::string without_namespaces_warning(const std::string& reason);

}  // namespace hx::common
