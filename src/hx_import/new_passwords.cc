// The job's kept list of new passwords: read at the start of every attempt, rewritten whole
// (owner-only from its first byte) each time a password is set.
#include "hx_import/new_passwords.h"

#include "base/paths.h"
#include "hx_common/job_store.h"
#include "hx_import/importer.h"

namespace hx::import {
namespace {

bool password_entry(const json& entry) {
  return entry.is_object() && entry.contains("type") && entry.contains("user") && entry.contains("password");
}

// The entry put in the list: in place of the login's older one, else at its end.
void put_entry(json& list, const json& entry) {
  if (!list.is_array()) list = json::array();
  for (json& kept : list)
    if (password_entry(kept) && kept["type"] == entry["type"] && kept["user"] == entry["user"]) {
      kept = entry;
      return;
    }
  list.push_back(entry);
}

std::string list_path(const std::string& jid) { return common::job_dir(jid) + NEW_PASSWORDS; }

}  // namespace

json kept_passwords(const std::string& jid) {
  std::optional<json> kept = read_json_file(list_path(jid));
  if (!kept) {
    json report = read_json_file(common::job_dir(jid) + "/report.json").value_or(json::object());
    kept = report.is_object() && report.contains("passwords") ? report["passwords"] : json::array();
  }
  json list = json::array();
  if (kept->is_array())
    for (const json& entry : *kept)
      if (password_entry(entry)) put_entry(list, entry);
  return list;
}

void record_new_password(Importer& importer, const std::string& type, const std::string& user,
                         const std::string& password) {
  json entry = {{"type", type}, {"user", user}, {"password", password}};
  json list = kept_passwords(importer.jid);
  put_entry(list, entry);
  write_json_file(list_path(importer.jid), list, true);
  put_entry(importer.report["passwords"], entry);
}

}  // namespace hx::import
