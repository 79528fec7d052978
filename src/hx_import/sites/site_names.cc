// The host-name check of a site's domain and aliases.
#include "hx_import/sites/site_names.h"

#include "base/regex.h"

namespace hx::import {

bool site_host_name(const std::string& name) {
  static const Regex pattern(R"((?:\*|[A-Za-z0-9-]+)(?:\.[A-Za-z0-9-]+)*)");
  return pattern.full_match(name);
}

}  // namespace hx::import
