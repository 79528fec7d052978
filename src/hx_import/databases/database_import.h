// The import of one chosen database: created, granted to its users, filled from the source's
// dump through the dump filter, registered in aaPanel, and redone after an interrupted attempt.
#pragma once

#include "base/json_file.h"

namespace hx::import {

class Importer;

// How long a dump may take to exit after its output has ended, in seconds.
inline constexpr double DUMP_EXIT_WAIT = 60;

void do_databases(Importer& importer, const json& d);

}  // namespace hx::import
