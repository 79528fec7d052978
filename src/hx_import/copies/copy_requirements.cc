// The check of the copy's requirements over the attempt's chosen items.
#include "hx_import/copies/copy_requirements.h"

#include "base/error.h"
#include "base/python_value.h"
#include "hx_common/remote.h"
#include "hx_import/importer.h"
#include "hx_import/record.h"

namespace hx::import {
namespace {

// An item is finished when "kind:key", the key as Python's str() writes it, is in progress's done
// array; an item without a key, or progress without that array, is unfinished.
bool finished(const Importer& importer, const char* kind, const json& item) {
  if (!item.contains("key")) return false;
  std::string tag = std::string(kind) + ":" + python_str(item["key"]);
  if (!importer.progress.contains("done") || !importer.progress["done"].is_array()) return false;
  for (const json& done : importer.progress["done"])
    if (done == tag) return true;
  return false;
}

bool copies_from_source(const Importer& importer) {
  for (const json& site : importer.chosen("sites")) {
    // A site's files are copied from the source unless they came in the job's own archive.
    const json* files = site.contains("files") && site["files"].is_object() ? &site["files"] : nullptr;
    // Files with no mode, or mode "local", do not count as a copy from the source.
    if (files && files->contains("mode") && text_or(*files, "mode") != "local" && !finished(importer, "sites", site))
      return true;
  }
  // A mailbox counts only in remote mode with a truthy src.
  for (const json& box : importer.chosen("mailboxes"))
    if (text_or(box, "mode") == "remote" && box.contains("src") && python_truth(box["src"]) &&
        !finished(importer, "mailboxes", box))
      return true;
  return false;
}

}  // namespace

void require_copy_tools(const Importer& importer) {
  // When nothing is copied from the source, rsync is not checked at all.
  if (!copies_from_source(importer)) return;
  try {
    common::require_fixed_rsync();
  } catch (const Error& e) {
    throw Error(std::string("Nothing was imported, since this import copies files from the source server: ") +
                e.what());
  }
}

}  // namespace hx::import
