// A site's needs from its own files, in the one or two directories where they may lie.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"
#include "hx_reqs/site_files.h"

namespace hx::reqs {

// The site's directory (files.src without trailing "/"), then its run path below it, or else
// the parent directory for a "public" directory or a Laravel site. KeyError without files.src.
std::vector<std::string> roots_for(const json& site);

// The needs of the site's application kind merged with those of each root's files: read here,
// or for files.mode "remote" taken from `remote_files` (directory -> file texts; null or
// missing entries count as no files). KeyError without files.src or files.mode. Files read here
// that are left unread on purpose are told to `warn`.
json scan_site(const json& site, const json& remote_files = nullptr, const Warn& warn = {});

}  // namespace hx::reqs
