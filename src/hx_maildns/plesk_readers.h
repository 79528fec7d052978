// Mailboxes and DNS zones of a live Plesk server, read over its shell from the configuration
// database psa, mail_auth_view and the mail store.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"
#include "hx_maildns/remote_shell.h"

namespace hx::maildns {

struct PleskMailboxes {
  json mailboxes;                     // MailboxEntry records, mode "remote"
  std::vector<std::string> warnings;  // what could not be read and did not stop the reader
};

// Three remote runs: the mailbox query, the clear-password listing and the mail store's sizes.
// A failed size run leaves every size at 0 and says so in `warnings`.
PleskMailboxes plesk_mail(RemoteShell& remote, const DomainFilter& only_domains);

// One remote run of the DNS query; ZoneEntry records sorted by domain.
json plesk_zones(RemoteShell& remote, const DomainFilter& only_domains);

}  // namespace hx::maildns
