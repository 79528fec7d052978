// The importer's construction, its progress record, its log with counts, and the selection filter.
#include "hx_import/importer.h"

#include <unordered_set>

#include "base/error.h"
#include "hx_common/job_log.h"
#include "hx_common/job_store.h"
#include "hx_import/new_passwords.h"
#include "hx_import/value_text.h"

namespace hx::import {

const std::vector<Kind> KINDS = {
    {"sites", "do_sites"}, {"databases", "do_databases"}, {"ftp", "do_ftp"},
    {"cron", "do_cron"},   {"mailboxes", "do_mailbox"},   {"zones", "do_zone"},
};

json initial_report() {
  json report = json::object();
  for (const char* list : {"sites", "databases", "ftp", "cron", "mail", "zones"}) report[list] = json::array();
  report["errors"] = 0;
  report["warnings"] = 0;
  report["passwords"] = json::array();
  return report;
}

Importer::Importer(const std::string& jid_, json manifest, json selection, json params,
                   const RemoteFactory& make_remote, const PanelLoader& load_panel)
    : jid(jid_), m(std::move(manifest)), sel(std::move(selection)), p(std::move(params)) {
  if (!m.is_object() || !m.contains("source")) throw KeyError("source");
  if (m["source"] == "plesk") remote = make_remote();
  panel = load_panel();
  progress_file = common::job_dir(jid) + "/progress.json";
  std::optional<json> stored = read_json_file(progress_file);
  progress = stored && stored->is_object() ? *stored : json::object();
  if (!progress.contains("done")) progress["done"] = json::array();
  if (!progress.contains("created_dbs")) progress["created_dbs"] = json::array();
  // Every attempt's report lists the new passwords of the job's earlier attempts too.
  report["passwords"] = kept_passwords(jid);
}

void Importer::save_progress() { write_json_file(progress_file, progress); }

void Importer::L(const std::string& msg, const std::string& level) {
  common::log_one_line(jid, msg, level);
  track_line(item_track, msg, level);
  if (level == "err")
    report["errors"] = report["errors"].get<long long>() + 1;
  else if (level == "warn")
    report["warnings"] = report["warnings"].get<long long>() + 1;
}

std::vector<json> Importer::chosen(const std::string& kind) const {
  std::unordered_set<std::string> keys;
  if (sel.is_object() && sel.contains(kind) && sel[kind].is_array())
    for (const auto& key : sel[kind]) keys.insert(key.dump());
  std::vector<json> items;
  if (!m.contains(kind) || !m[kind].is_array()) return items;
  for (const auto& item : m[kind]) {
    if (!item.is_object() || !item.contains("key")) throw KeyError("key");
    if (keys.count(item["key"].dump())) items.push_back(item);
  }
  return items;
}

bool Importer::site_row_exists(const std::string& domain) { return panel->count("sites", "name=?", domain) != 0; }

// Sites that this job registered in aaPanel and whose import has not finished: such a site must
// not pass for one that already existed when a later attempt finds its row.
void Importer::mark_created(const std::string& domain, bool created) {
  if (!created && !progress.contains("created_sites")) return;
  json& list = progress["created_sites"];
  if (!list.is_array()) list = json::array();
  json kept = json::array();
  for (const auto& name : list)
    if (name != domain) kept.push_back(name);
  if (created) kept.push_back(domain);
  list = std::move(kept);
  save_progress();
}

}  // namespace hx::import
