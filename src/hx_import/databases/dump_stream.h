// The dump stream: a dump's bytes pumped through the filter into the import client, with both
// programs' error output read while they run.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "base/process.h"
#include "hx_import/databases/dump_filter.h"

namespace hx::import {

class Importer;

struct StreamOutcome {
  bool complete = false;    // the dump's end reached the client
  std::string client_err;   // the end of the client's error output
  std::string dump_err;     // the end of the dump's error output
  int client_code = 0;
  bool dump_judged = false; // a dump process ended by itself (its code is then dump_code)
  int dump_code = 0;
  bool dump_stopped = false; // a dump that went on after its complete output and was stopped
};

// Streams `source_fd` (a dump file, or the standard output of `dump`) into `client`, whose
// standard input is closed at the end; waits for the client, and for the dump (at most
// `dump_wait` seconds after a complete stream; at once killed when the stream stopped early).
// `opening` goes first; its first statement prints the session's number, over which root's
// watch (ImportWatch, over the server `server` and its disks `disks`) then holds the limits. A
// refusal of the filter or a limit is raised once both programs are stopped and waited for.
StreamOutcome stream_dump(Importer& importer, int source_fd, Process& client, Process* dump, DumpFilter& filter,
                          const std::string& opening, const ServerVersion& server,
                          const std::vector<std::string>& disks, double dump_wait);

}  // namespace hx::import
