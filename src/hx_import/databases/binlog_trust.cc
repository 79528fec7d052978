// The record of the loads that need log_bin_trust_function_creators: {"set": whether the import
// set it, "loads": [{"job", "pid", "database"}]}, written whole under its lock.
#include "hx_import/databases/binlog_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/json_file.h"
#include "base/mysql_batch.h"
#include "base/text.h"
#include "hx_common/job_store.h"
#include "hx_common/paths.h"
#include "hx_import/databases/root_session.h"
#include "hx_import/importer.h"

namespace hx::import {
namespace {

const std::string& record_path() {
  // The path is built once, on first use, under the work folder.
  static const std::string path = common::WORK + "/mysql_binlog_trust.json";
  return path;
}

bool record_exists() {
  struct stat st;
  // lstat counts any entry at the path, a symbolic link included, without following it.
  return ::lstat(record_path().c_str(), &st) == 0;
}

struct ServerState {
  bool binary_log = false;
  bool trusted = false;
};

std::optional<ServerState> server_state(const RootSession& root) {
  CommandResult shown = root.run("SELECT @@GLOBAL.log_bin, @@GLOBAL.log_bin_trust_function_creators");
  std::vector<std::vector<std::string>> rows = batch_rows(shown.out);
  // Anything but one row of two columns is unreadable; each flag is true only when its column
  // reads exactly "1".
  if (shown.code != 0 || rows.size() != 1 || rows[0].size() != 2) return std::nullopt;
  return ServerState{rows[0][0] == "1", rows[0][1] == "1"};
}

json read_record() {
  std::optional<json> record = read_json_file(record_path());
  // A missing, unreadable or non-object record starts empty, and "loads" and "set" are filled in
  // so that callers can index them without further checks.
  if (!record || !record->is_object()) record = json::object();
  if (!(*record)["loads"].is_array()) (*record)["loads"] = json::array();
  if (!(*record)["set"].is_boolean()) (*record)["set"] = false;
  return *record;
}

std::string field(const json& load, const char* key) {
  // Yields "" when the entry is not an object, lacks the key, or holds a non-string there.
  return load.is_object() && load.contains(key) && load[key].is_string() ? load[key].get<std::string>() : "";
}

// Keeps the loads that still run: this worker's own, and those of other jobs whose worker lock is
// held. A load of `ended_job` or of an earlier worker of `own_job` has ended.
void drop_ended(json& record, const std::string& own_job, const std::string& ended_job) {
  json kept = json::array();
  for (const json& load : record["loads"]) {
    std::string job = field(load, "job");
    bool runs;
    // A load of this job counts as running only when its pid is this process, so an earlier
    // worker's entry is dropped; a load of another job runs while job_running says so for its
    // folder.
    if (job.empty() || job == ended_job)
      runs = false;
    else if (job == own_job)
      runs = load.is_object() && load.contains("pid") && load["pid"] == static_cast<long long>(getpid());
    else
      runs = common::job_running(common::job_dir(job));
    if (runs) kept.push_back(load);
  }
  record["loads"] = std::move(kept);
}

// Sets the setting back when the import set it and no load is left; true when it is back (or
// was never the import's). The record goes once the setting is back.
bool put_back_if_unused(const RootSession& root, json& record, std::string& refusal) {
  // While loads remain, or while the setting is not the import's, the record is rewritten. The
  // result is true only when "set" is false, so a setting that the import set but that is still in
  // use yields false.
  if (!record["loads"].empty() || !record["set"].get<bool>()) {
    write_json_file(record_path(), record);
    return !record["set"].get<bool>();
  }
  CommandResult set = root.run("SET GLOBAL log_bin_trust_function_creators=0");
  // When the server refuses, the record keeps "set" true, so a later settle or end tries again.
  if (set.code != 0) {
    refusal = strip(set.err);
    write_json_file(record_path(), record);
    return false;
  }
  ::unlink(record_path().c_str());
  return true;
}

}  // namespace

void BinlogTrust::allow() {
  // counted_ makes a second call on the same load do nothing.
  if (counted_) return;
  // The lock covers the whole read, change and write, and the SET GLOBAL too.
  FileLock lock(record_path());
  json record = read_record();
  drop_ended(record, importer_.jid, "");
  std::optional<ServerState> state = server_state(root_);
  if (!state) throw Error("cannot read whether this server logs binary changes");
  // Not needed, or the administrator's own setting, which stays as it is.
  if (!record["set"].get<bool>() && (!state->binary_log || state->trusted)) return;
  record["set"] = true;
  record["loads"].push_back({{"job", importer_.jid}, {"pid", static_cast<long long>(getpid())}, {"database", database_}});
  // The record is written before SET GLOBAL, so a worker killed in between leaves an entry whose
  // job no longer runs.
  write_json_file(record_path(), record);
  // counted_ is set before the SET, so if the SET throws, end() from the destructor still removes
  // the entry.
  counted_ = true;
  if (!state->trusted) {
    CommandResult set = root_.run("SET GLOBAL log_bin_trust_function_creators=1");
    if (set.code != 0)
      throw Error("this server logs binary changes and refuses triggers and functions to an account without SUPER, "
                  "and log_bin_trust_function_creators could not be set: " + strip(set.err));
  }
  importer_.L("Database " + database_ + ": this server logs binary changes; log_bin_trust_function_creators is 1 "
              "while its triggers and functions load (each still runs with its own account's rights)");
}

BinlogTrust::~BinlogTrust() { end(); }

void BinlogTrust::end() {
  if (!counted_) return;
  // counted_ is cleared first, so a second end() or the destructor after end() does nothing.
  counted_ = false;
  try {
    FileLock lock(record_path());
    json record = read_record();
    json kept = json::array();
    // Only entries matching this job, this database and this process are removed; the same
    // database loaded by another worker stays counted.
    for (const json& load : record["loads"])
      if (!(field(load, "job") == importer_.jid && field(load, "database") == database_ && load.contains("pid") &&
            load["pid"] == static_cast<long long>(getpid())))
        kept.push_back(load);
    record["loads"] = std::move(kept);
    drop_ended(record, importer_.jid, "");
    // This is taken before put_back_if_unused so that the log can tell "others still load" apart
    // from a refused set-back.
    bool others = !record["loads"].empty();
    std::string refusal;
    if (put_back_if_unused(root_, record, refusal))
      importer_.L("Database " + database_ + ": log_bin_trust_function_creators set back to 0");
    else if (others)
      importer_.L("Database " + database_ + ": log_bin_trust_function_creators stays 1 while other imports load "
                  "triggers and functions; the last of them sets it back");
    else
      importer_.L("Database " + database_ + ": log_bin_trust_function_creators could not be set back to 0 (" + refusal +
                      "); the next import sets it back",
                  "warn");
  } catch (const std::exception& e) {
    // The nested try keeps the destructor from throwing even when logging itself fails.
    try {
      importer_.L(std::string("log_bin_trust_function_creators could not be set back: ") + e.what(), "warn");
    } catch (...) {
    }
  }
}

void settle_binlog_trust(Importer& importer, const RootSession& root) {
  if (!record_exists()) return;
  FileLock lock(record_path());
  json record = read_record();
  // This is read before drop_ended, so the message appears only when an earlier import had left
  // the setting at 1.
  bool was_set = record["set"].get<bool>();
  drop_ended(record, importer.jid, "");
  std::string refusal;
  if (put_back_if_unused(root, record, refusal)) {
    if (was_set)
      importer.L("log_bin_trust_function_creators set back to 0, which an import that did not end had left at 1");
  } else if (!refusal.empty()) {
    importer.L("log_bin_trust_function_creators could not be set back to 0: " + refusal, "warn");
  }
}

std::vector<std::string> settle_binlog_trust_of_job(Panel& panel, const std::string& jid) {
  std::vector<std::string> lines;
  // Without a record no session is opened.
  if (!record_exists()) return lines;
  RootSession root(panel);
  FileLock lock(record_path());
  json record = read_record();
  bool was_set = record["set"].get<bool>();
  // With no own job and `jid` as the ended job, all of that job's loads drop whatever their pid.
  drop_ended(record, "", jid);
  std::string refusal;
  // A line is added only when the import had set the setting, no load is left, and the set-back
  // failed.
  if (!put_back_if_unused(root, record, refusal) && was_set && record["loads"].empty())
    lines.push_back("MySQL's log_bin_trust_function_creators could not be set back to 0 (" + refusal +
                    "); the next import sets it back");
  return lines;
}

std::optional<std::string> binlog_trust_note(Panel& panel, long long databases) {
  // Zero or negative counts give no note and open no session.
  if (databases <= 0) return std::nullopt;
  RootSession root(panel);
  std::optional<ServerState> state;
  // A failure to ask the server is swallowed and yields no note.
  try {
    state = server_state(root);
  } catch (const std::exception&) {
  }
  if (!state || !state->binary_log) return std::nullopt;
  // Set to 1 by the administrator, it stays so; set by an import, it is the import's.
  if (state->trusted && !(record_exists() && read_record()["set"] == true)) return std::nullopt;
  return "this server logs binary changes: the import will allow trigger and function creation while it loads " +
         std::to_string(databases) + (databases == 1 ? " database" : " databases");
}

}  // namespace hx::import
