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

// The installer's lock in the job directory, held for as long as a run of the script lasts: a
// recorded pid may name any process after a reboot, a lock dies with its holder.
inline const char* const EXT_LOCK = "/ext.lock";

// Starts `script` as "nohup bash script" in a session of its own, detached, its output
// discarded, and returns the process id of its run. `lock`, the installer's lock taken by the
// caller, goes to the process that runs the script and waits for it, and to nothing the script
// starts, so a service that the installer starts cannot keep it. That run is not our child, so
// nothing is left to reap.
long long start_detached(const std::string& script, int lock);

}  // namespace hx::api
