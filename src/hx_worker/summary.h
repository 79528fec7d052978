// The one-line summaries that the worker writes into the job log after a scan and an import.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::worker {

// "Scan finished: 3 sites, 2 databases, 1 FTP, 0 cron, 4 mailboxes, 1 DNS zones". The mailboxes
// are the records of "mailboxes", or else the addresses of "mail". KeyError when one of "sites",
// "databases", "ftp" or "cron" is missing.
std::string scan_summary(const json& manifest);

// "Import finished: ... DNS zones - 0 warning(s), 1 error(s)", from the import report.
std::string import_summary(const json& report);

// The level of the import summary: "warn" when the report counts errors, else "ok".
std::string import_summary_level(const json& report);

}  // namespace hx::worker
