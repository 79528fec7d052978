// The accounts of a cPanel server, listed with one command over SSH.
#pragma once

#include <string>

#include "base/json_file.h"
#include "base/process.h"

namespace hx::cpanel {

// One line "user|main domain|home size in MB" per entry of /var/cpanel/users. Only the first
// DNS= line of an account file counts, so that an account always gives one line.
inline constexpr const char* LIST_ACCOUNTS_COMMAND =
    "for u in $(ls /var/cpanel/users 2>/dev/null); do d=$(grep -m1 ^DNS= /var/cpanel/users/$u | cut -d= -f2); "
    "s=$(du -sm /home/$u 2>/dev/null | cut -f1); echo \"$u|$d|$s\"; done";
inline constexpr int kListAccountsTimeout = 300;

// The AccountEntry records ({user, domain, size_mb}) of the command's result; raises the error
// output (or "cannot list accounts") when the command failed. Lines of other output, such as a
// login banner, are skipped.
json read_account_list(const CommandResult& result);

}  // namespace hx::cpanel
