// Deciding when the unpacked account in a job's work directory may go, and removing it.
#include "hx_worker/work_dir.h"

#include <algorithm>

#include "base/files.h"
#include "base/python_value.h"

namespace hx::worker {

bool import_complete(const json& manifest, const json& progress, const json& report) {
  // A missing or truthy "errors" already means incomplete, before any item is checked.
  if (!report.is_object() || !report.contains("errors") || python_truth(report["errors"])) return false;
  if (!manifest.is_object()) return false;
  // Without a "done" array in `progress`, lookups run against an empty array, so any manifest item
  // makes the result false.
  json none = json::array();
  const json& done = progress.is_object() && progress.contains("done") && progress["done"].is_array()
                         ? progress["done"]
                         : none;
  // The importer records a finished item as "<list>:<key>".
  for (const char* kind : {"sites", "databases", "ftp", "cron", "mailboxes", "zones"}) {
    // Lists that are absent or not arrays are skipped, so a manifest holding none of them counts
    // as complete.
    if (!manifest.contains(kind) || !manifest[kind].is_array()) continue;
    for (const json& item : manifest[kind]) {
      if (!item.is_object() || !item.contains("key")) return false;
      // Matching is an exact JSON string comparison; an item {"key": "a.com"} in "sites" must
      // appear in `done` as "sites:a.com".
      json tag = std::string(kind) + ":" + python_str(item["key"]);
      if (std::find(done.begin(), done.end(), tag) == done.end()) return false;
    }
  }
  return true;
}

TreeRemoval empty_work(const std::string& work) {
  TreeRemoval removal = remove_tree(work);
  // If make_dirs throws, the removal result is lost with it.
  make_dirs(work, 0777);
  return removal;
}

TreeRemoval remove_unpacked(const std::string& work, const std::string& keep) {
  TreeRemoval all;
  std::vector<std::string> names;
  try {
    names = list_dir(work);
  } catch (...) {
    return all;  // no work directory: nothing was unpacked
  }
  for (const std::string& name : names) {
    std::string path = work + "/" + name;
    // The comparison is on the exact path string, so `keep` is spared only when spelled as `work`
    // + "/" + name.
    if (path == keep) continue;
    TreeRemoval one = remove_tree(path);
    // Only the first failing entry's error is kept; `failures` sums the failures of all entries.
    if (one.failures && !all.failures) all.first_error = one.first_error;
    all.failures += one.failures;
  }
  return all;
}

}  // namespace hx::worker
