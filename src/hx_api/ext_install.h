// Installing missing PHP extensions with aaPanel's installer, in a detached script of the job.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json_file.h"
#include "hx_reqs/server_check.h"

namespace hx::api {

inline const std::string INSTALLER_DIR = "/www/server/panel/install";

// PHP version code -> extension names, versions in the order the sites brought them.
using ExtPlan = std::vector<std::pair<std::string, std::set<std::string>>>;

// The site keys a "sites" argument chooses: the elements of a JSON array, the member names of
// an object, the characters of a string. Anything else, or text that is not JSON, chooses none,
// which means every site.
std::vector<json> chosen_site_keys(const std::string& argument);

// Per version, the union of the installable extensions of the chosen sites that get it.
ExtPlan plan_extensions(const json& manifest, const std::vector<json>& keys,
                        const std::vector<std::string>& have, reqs::ExtensionCache& cache);

// The text of install_exts.sh for the job directory `dir`. Every value is checked again here
// (a job directory, digits for a version, a name of aaPanel's extension table) and quoted for
// the shell where it stands as a word.
std::string install_script(const std::string& dir, const ExtPlan& plan);

// The process id recorded in dir/ext.pid: int() of its text, 0 when missing or not a number.
long long recorded_ext_pid(const std::string& dir);

// dir/ext.pid taken for a new run, created exclusively. A stale file (its process gone, or text
// that is no number and not being written right now) is replaced. Nothing when a run is live
// or starting. The caller owns the returned descriptor.
std::optional<int> claim_ext_pid(const std::string& dir);

// Starts `script` as "nohup bash script" in a session of its own, detached, its output
// discarded, and returns its process id. The script is not our child, so nothing is left to reap.
long long start_detached(const std::string& script);

}  // namespace hx::api
