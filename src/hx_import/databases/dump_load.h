// One load of a database's dump into this server, between the steps of its users' life
// (load_for_users): the client started as the account that loads it, the dump read from the
// archive or streamed from the source, through the filter, into the client by the pump; a second
// load, with collations that keep all apart, where a unique key refused a row over merged
// symbols; and the load's failure in words.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "hx_import/databases/binlog_trust.h"
#include "hx_import/databases/dump_stream.h"
#include "hx_import/databases/mysql_users.h"
#include "hx_import/databases/server_version.h"

namespace hx::import {

class Importer;
class RootSession;

// Drops what an earlier attempt left of `name`: a failed or hung DROP leaves part of it, which
// must not then count as imported. Raises Error when the server refuses or does not answer.
void drop_incomplete_copy(const RootSession& root, const std::string& name);

class DumpLoad : public DatabaseLoad {
 public:
  // The load of the manifest's database `d`, made as `name` with `create_clause`; `settings` is
  // the server's answer to the settings query that followed its CREATE DATABASE (sql_mode,
  // version, data directory, temporary directories, lower_case_table_names). Raises Error when
  // the server's version cannot be read there.
  DumpLoad(Importer& importer, const json& d, const std::string& name, const RootSession& root,
           std::string create_clause, const std::string& settings);

  void load(const std::string& user, const std::string& password, bool own, bool definer) override;
  bool load_again() override;
  void reload() override;
  void judge(const std::exception_ptr& owners_failed) override;
  const ServerVersion& server() const override { return server_; }

 private:
  Importer& importer_;
  const json& d_;
  const std::string& name_;
  const RootSession& root_;
  std::string create_clause_;
  ServerVersion server_;
  std::string opening_;
  std::vector<std::string> disks_;
  BinlogTrust trust_;
  size_t merging_before_ = 0;
  StreamOutcome outcome_;
  std::vector<std::string> defined_programs_, refused_programs_;
  bool logged_ = false;
};

}  // namespace hx::import
