// Deciding when the unpacked account in a job's work directory may go, and removing it.
#include "hx_worker/work_dir.h"

#include <algorithm>

#include "base/files.h"
#include "base/python_value.h"

namespace hx::worker {

bool import_complete(const json& manifest, const json& progress, const json& report) {
  if (!report.is_object() || !report.contains("errors") || python_truth(report["errors"])) return false;
  if (!manifest.is_object()) return false;
  json none = json::array();
  const json& done = progress.is_object() && progress.contains("done") && progress["done"].is_array()
                         ? progress["done"]
                         : none;
  // The importer records a finished item as "<list>:<key>".
  for (const char* kind : {"sites", "databases", "ftp", "cron", "mailboxes", "zones"}) {
    if (!manifest.contains(kind) || !manifest[kind].is_array()) continue;
    for (const json& item : manifest[kind]) {
      if (!item.is_object() || !item.contains("key")) return false;
      json tag = std::string(kind) + ":" + python_str(item["key"]);
      if (std::find(done.begin(), done.end(), tag) == done.end()) return false;
    }
  }
  return true;
}

TreeRemoval empty_work(const std::string& work) {
  TreeRemoval removal = remove_tree(work);
  make_dirs(work, 0777);
  return removal;
}

}  // namespace hx::worker
