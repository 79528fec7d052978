// Mailboxes and DNS zones of an unpacked cPanel account, read from its files only.
#pragma once

#include <functional>
#include <string>

#include "base/json_file.h"

namespace hx::maildns {

// Takes the warning for a file of the archive that was left unread (a FIFO, a device, a folder
// or a file beyond the read limit). Without one, such a file raises SkippedFile as any
// unreadable file raises.
using SkipWarning = std::function<void(const std::string&)>;

// The account's mailboxes (MailboxEntry records, mode "local"), from homedir/etc/<domain>/passwd,
// shadow and quota and the mail directories homedir/mail/<domain>/<user>, all below `root`. A
// file left unread counts as absent once `warn` has its warning.
json cpanel_mail(const std::string& root, const SkipWarning& warn = {});

// The account's zones (ZoneEntry records), one per dnszones/<domain>.db below `root`; a zone
// file left unread gives no zone once `warn` has its warning.
json cpanel_zones(const std::string& root, const SkipWarning& warn = {});

// The size of the regular files under `path` in MB of 1048576 bytes, to one decimal: a link adds
// nothing, as the mail copy carries none.
double du_local(const std::string& path);

}  // namespace hx::maildns
