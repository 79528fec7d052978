// The import run loop: every chosen item, kind by kind, with status, resumable progress and the
// failure of one item logged as an error before the next.
#include <sys/stat.h>

#include "base/error.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_common/job_log.h"
#include "hx_common/job_store.h"
#include "hx_import/copies/copy_requirements.h"
#include "hx_import/importer.h"
#include "hx_import/platform/layout.h"
#include "hx_import/record.h"
#include "hx_import/value_text.h"

namespace hx::import {
namespace {

// An entry of any type, a symbolic link counting when its target exists.
bool present(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string tag_of(const Kind& kind, const json& item) {
  return std::string(kind.name) + ":" + python_str(require(item, "key"));
}

}  // namespace

json Importer::run(Operations& self) {
  size_t total = 0;
  for (const auto& kind : KINDS) total += chosen(kind.name).size();
  if (!chosen("sites").empty() && !present(NGINX_BIN) && !present(APACHE_BIN))
    throw Error("No web server installed in aaPanel (install Nginx or Apache first).");
  require_copy_tools(*this);

  size_t handled = 0;
  for (const auto& kind : KINDS) {
    for (const json& item : chosen(kind.name)) {
      std::string tag = tag_of(kind, item);
      bool done = false;
      for (const auto& finished : progress["done"])
        if (finished == tag) done = true;
      if (done) {
        if (std::string(kind.name) == "sites") register_finished_site(item);
        ++handled;
        continue;
      }
      std::string name = item_label(item);
      common::set_status(jid, {{"progress", static_cast<long long>(handled * 100 / std::max<size_t>(total, 1))},
                               {"current", std::string(kind.name) + ": " + name}});
      begin_item(*this);
      try {
        self.item(kind.operation, item);
        progress["done"].push_back(tag);
        save_progress();
      } catch (...) {
        Failure failure = self.describe(std::current_exception(), kind.operation);
        if (failure.site_missing) {
          L(failure.message, "warn");
          item_ended(*this, kind, item, "skipped", failure.message);
        } else {
          std::string line = failure_line(kind.name, item, failure.message);
          L(line, "err");
          common::log(jid, failure.trace);
          item_ended(*this, kind, item, "failed", line);
        }
        ++handled;
        continue;
      }
      item_returned(*this, kind, item);
      ++handled;
    }
  }
  try {
    panel->service_reload();
  } catch (...) {
  }
  return report;
}

// A site that an earlier attempt finished is entered in the site maps again, so that the later
// kinds of this attempt find it. Its directory is the one aaPanel holds for it, as on the
// attempt that imported or found it.
void Importer::register_finished_site(const json& site) {
  std::string domain = to_lower_ascii(python_str(require(site, "domain")));
  site_ids[domain] = panel->field("sites", "name=?", domain, "id");
  json row_path = panel->field("sites", "name=?", domain, "path");
  std::string path = row_path.is_string() && !row_path.get<std::string>().empty() ? row_path.get<std::string>()
                                                                                   : WWWROOT + "/" + domain;
  site_paths[domain] = path;
  std::string old = strip_trailing_slashes(text_or(site, "docroot_src"));
  if (!old.empty() && old != path) path_map.emplace_back(old, path);
}

}  // namespace hx::import
