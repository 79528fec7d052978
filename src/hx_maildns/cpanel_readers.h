// Mailboxes and DNS zones of an unpacked cPanel account, read from its files only.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::maildns {

// The account's mailboxes (MailboxEntry records, mode "local"), from homedir/etc/<domain>/passwd,
// shadow and quota and the mail directories homedir/mail/<domain>/<user>, all below `root`.
json cpanel_mail(const std::string& root);

// The account's zones (ZoneEntry records), one per dnszones/<domain>.db below `root`.
json cpanel_zones(const std::string& root);

// The size of the tree under `path` in MB of 1048576 bytes, to one decimal.
double du_local(const std::string& path);

}  // namespace hx::maildns
