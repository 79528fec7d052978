// Each dumped database's own default character set and collation, where the archive holds it.
#pragma once

#include "hx_cpanel/account.h"

namespace hx::cpanel {

// Adds `charset` and `collation` to each of the account's database records: from the
// CREATE DATABASE statement that pkgacct writes beside the dump (mysql/NAME.create), else from
// one at the head of the dump itself (a dump made with --databases). A database whose default
// is nowhere gets none, and the import takes its own.
void read_database_defaults(Account& account);

}  // namespace hx::cpanel
