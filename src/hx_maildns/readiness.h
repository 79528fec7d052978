// Whether the targets of a mail and DNS import are there: BillionMail installed and running,
// aaPanel's DNS server installed. Each call probes anew.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"

namespace hx::maildns {

struct Readiness {
  bool ok = false;
  std::string reason;  // empty when ok: otherwise what the administrator should do
};

// The settings files of the BillionMail installs (BM_GLOB), sorted.
std::vector<std::string> billionmail_settings_files();

// `docker ps` of the running containers, one line each with the labels that mail_containers()
// reads (kContainerFormat).
CommandResult container_listing(double timeout = 30);

// Never raises for a missing, failing or hanging docker: a poll of every job calls it, with a
// short `listing_timeout`.
Readiness mail_target_status(double listing_timeout = 30);

Readiness dns_target_status();

}  // namespace hx::maildns
