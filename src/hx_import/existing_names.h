// What the import does with an item whose name this server already holds, kind by kind: the one
// decision that both the import and the target check (check_target) make, so that the two cannot
// disagree. The inputs are what the caller read of this server and of the job's progress.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::import {

struct ExistingOutcome {
  bool exists = false;
  // "create", "skip" (left as it is, with a warning), "keep" (used as it is) or "fail".
  std::string outcome = "create";
  // The line that the import logs for it ("" for a plain create); for "fail", the error that
  // the item raises, which the run loop logs as its failure line.
  std::string why;
};

// A site: its aaPanel row (and whether an unfinished attempt of this job made it), and whether
// its folder holds entries that are not this job's own copy.
ExistingOutcome site_outcome(const std::string& domain, const std::string& path, bool registered,
                             bool registered_by_job, bool folder_taken);

// A database: made by an unfinished attempt of this job, its tables (the server's count, as
// text), and whether the server holds the schema at all.
ExistingOutcome database_outcome(const std::string& name, bool ours, const std::string& tables, bool schema_exists);

// The error of a database that exists without tables and was not made by this job.
std::string database_taken(const std::string& name);

ExistingOutcome ftp_outcome(const std::string& login, bool exists);

// The Pure-FTPd login of the source's FTP user ("@" as "_at_"); Error for a name it cannot take.
std::string ftp_login(const std::string& user);

// A mailbox: `adopt` for one that this job set out to make (or its new domain's default box).
ExistingOutcome mailbox_outcome(const std::string& address, bool exists, bool adopt);

// A zone: `ours` for one that an unfinished attempt of this job registered.
ExistingOutcome zone_outcome(const std::string& domain, bool registered, bool ours);

ExistingOutcome cron_outcome(bool present);

// What the job's progress record says of an existing name: a site folder that this job is
// filling, a mailbox it set out to make (or its new domain's default box), a zone it registered.
bool site_folder_ours(const json& progress, const std::string& path);
bool mailbox_adopted(const json& progress, const std::string& address, const std::string& domain,
                     const std::string& user);
bool zone_ours(const json& progress, const std::string& domain);

}  // namespace hx::import
