// The existing-name decisions of each kind, with the lines the import logs for them.
#include "hx_import/existing_names.h"

namespace hx::import {
namespace {

// Every outcome built here has `exists` set, so only the plain "create" paths return a
// default-constructed record with `exists` false.
ExistingOutcome outcome(const char* kind, std::string why) {
  ExistingOutcome found;
  found.exists = true;
  found.outcome = kind;
  found.why = std::move(why);
  return found;
}

}  // namespace

ExistingOutcome site_outcome(const std::string& domain, const std::string& path, bool registered,
                             bool registered_by_job, bool folder_taken) {
  // Checked before the plain registered case, so a row left by this job's own unfinished attempt
  // fails instead of being skipped; the folder is looked at only when aaPanel has no row at all.
  if (registered && registered_by_job)
    return outcome("fail", domain + ": registered in aaPanel by an earlier attempt of this job that did not finish; "
                                    "delete the site in aaPanel and its directory, then import it again");
  if (registered) return outcome("skip", "Site " + domain + " already exists in aaPanel, skipped (files not touched)");
  if (folder_taken) return outcome("fail", path + " already exists and is not empty; move it away or delete it first");
  return {};
}

std::string database_taken(const std::string& name) {
  return "Database " + name + " already exists on this server and was not created by this import; it is left as it is";
}

ExistingOutcome database_outcome(const std::string& name, bool ours, const std::string& tables, bool schema_exists) {
  // A copy this job made wins over every other test, even when it already has tables: the outcome
  // is "create" with `exists` true.
  if (ours) {
    ExistingOutcome again = outcome("create", "Database " + name + ": removed the incomplete copy from the previous "
                                                                   "run, importing again");
    return again;
  }
  // The count arrives as text, so both "" and "0" mean no tables; "3", for example, gives a skip.
  if (!tables.empty() && tables != "0") return outcome("skip", "Database " + name + " already exists with tables, skipped");
  // An empty schema that is not this job's fails with the same text that database_taken gives
  // elsewhere.
  if (schema_exists) return outcome("fail", database_taken(name));
  return {};
}

ExistingOutcome ftp_outcome(const std::string& login, bool exists) {
  if (exists) return outcome("skip", "FTP user " + login + " already exists, skipped");
  return {};
}

ExistingOutcome mailbox_outcome(const std::string& address, bool exists, bool adopt) {
  // An adopted box that exists stays "create" with `exists` true, which the caller takes as a
  // mailbox to take over.
  if (exists && !adopt) return outcome("skip", "Mailbox " + address + " already exists on the mail server, skipped");
  ExistingOutcome found;
  found.exists = exists;
  return found;
}

ExistingOutcome zone_outcome(const std::string& domain, bool registered, bool ours) {
  // A zone that this job registered likewise stays "create" with `exists` true.
  if (registered && !ours) return outcome("skip", "DNS zone " + domain + " already exists in aaPanel, skipped");
  ExistingOutcome found;
  found.exists = registered;
  return found;
}

ExistingOutcome cron_outcome(bool present) {
  if (present) return outcome("skip", "Cron entry already present, skipped");
  return {};
}

}  // namespace hx::import
