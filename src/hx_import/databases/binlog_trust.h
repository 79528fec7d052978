// log_bin_trust_function_creators while a dump loads: on a server that logs binary changes with
// the setting off, an account without SUPER may not define a trigger or a stored function. The
// import sets it to 1 while it loads a database that defines one, and back to 0 once no job
// loads such a database. The setting decides what the binary log may replay, not what an account
// may do: each program still runs with the rights of its own account.
//
// Who needs it is counted in one record beside the jobs folder (under its lock file): whether the
// import set it, and each load that needs it (job, worker process, database). A load is recorded
// before the setting changes, so that a worker killed meanwhile leaves a record whose job no
// longer runs: the next attempt, any later job's database item, or the job's deletion sets it back.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hx::import {

class Importer;
class Panel;
class RootSession;

// The load of one database.
class BinlogTrust {
 public:
  BinlogTrust(Importer& importer, const RootSession& root, std::string database)
      : importer_(importer), root_(root), database_(std::move(database)) {}
  // Where the server logs binary changes and the setting is off (or was set by the import), the
  // load is counted and the setting is 1 when this returns. Once per load; raises Error when the
  // server refuses the setting.
  void allow();
  // Takes the load off the count, and sets the setting back where no other load needs it; once.
  void end();
  // end()
  ~BinlogTrust();
  BinlogTrust(const BinlogTrust&) = delete;
  BinlogTrust& operator=(const BinlogTrust&) = delete;

 private:
  Importer& importer_;
  const RootSession& root_;
  std::string database_;
  bool counted_ = false;
};

// Sets the setting back where the import set it and no load that still runs needs it: what a
// killed worker left. Logged on `importer`.
void settle_binlog_trust(Importer& importer, const RootSession& root);

// The same before the job `jid` is removed (its worker lock held by the caller, so that its own
// loads count as ended): the lines for the answer.
std::vector<std::string> settle_binlog_trust_of_job(Panel& panel, const std::string& jid);

// "this server logs binary changes: ..." where an import of `databases` databases would set the
// setting, else nothing (also when the server cannot be asked).
std::optional<std::string> binlog_trust_note(Panel& panel, long long databases);

}  // namespace hx::import
