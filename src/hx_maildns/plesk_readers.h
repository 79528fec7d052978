// Mailboxes and DNS zones of a live Plesk server, read over its shell from the configuration
// database psa, mail_auth_view and the mail store, in pages of domains.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"
#include "hx_maildns/remote_shell.h"

namespace hx::maildns {

struct PleskMailboxes {
  json mailboxes;                     // MailboxEntry records, mode "remote"
  std::vector<std::string> warnings;  // what could not be read or was left out, and did not stop the reader
};

struct PleskZones {
  json zones;                         // ZoneEntry records, sorted by domain
  std::vector<std::string> warnings;  // the domains left out
};

// The domains that hold mailboxes (of the filter, when it lists its names) are asked for in
// pages, so that no answer grows with the whole server: per page the mailbox query, the
// clear-password listing and the mail store's sizes. A failed size run leaves those sizes at 0
// and says so in `warnings`.
PleskMailboxes plesk_mail(RemoteShell& remote, const DomainFilter& only_domains);

// The DNS query, likewise in pages of domains.
PleskZones plesk_zones(RemoteShell& remote, const DomainFilter& only_domains);

}  // namespace hx::maildns
