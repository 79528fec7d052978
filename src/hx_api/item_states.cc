// Item states from the job's selection, item outcomes and progress record.
#include "hx_api/item_states.h"

#include <set>

#include "base/python_value.h"

namespace hx::api {

// No selection, or one that is not a record, gives an empty list; a missing items.json or
// progress.json leaves items pending.
json item_states(const std::string& job_dir) {
  static const char* const KINDS[] = {"sites", "databases", "ftp", "cron", "mailboxes", "zones"};
  json items = json::array();
  std::optional<json> selection = read_json_file(job_dir + "/selection.json");
  if (!selection || !selection->is_object()) return items;
  std::optional<json> outcomes = read_json_file(job_dir + "/items.json");
  std::optional<json> progress = read_json_file(job_dir + "/progress.json");
  std::set<std::string> done;
  if (progress && progress->is_object() && progress->contains("done") && (*progress)["done"].is_array())
    for (const json& tag : (*progress)["done"])
      if (tag.is_string()) done.insert(tag.get<std::string>());
  for (const char* kind : KINDS) {
    // Kinds come in KINDS order and, within one kind, in the selection's order; an absent kind or
    // one that is not a list is skipped.
    if (!selection->contains(kind) || !(*selection)[kind].is_array()) continue;
    for (const json& key : (*selection)[kind]) {
      // The kind and the key's text joined by a colon: the same tag names the item in items.json
      // and in the progress record's done list.
      std::string tag = std::string(kind) + ":" + python_str(key);
      json item = {{"key", key}, {"kind", kind}, {"state", "pending"}, {"message", ""}};
      // A recorded outcome wins over the done list, and only the members it has replace the
      // defaults.
      if (outcomes && outcomes->is_object() && outcomes->contains(tag) && (*outcomes)[tag].is_object()) {
        const json& recorded = (*outcomes)[tag];
        if (recorded.contains("state")) item["state"] = recorded["state"];
        if (recorded.contains("message")) item["message"] = recorded["message"];
      } else if (done.count(tag)) {
        item["state"] = "done";
      }
      items.push_back(item);
    }
  }
  return items;
}

}  // namespace hx::api
