// The default character set and collation that a database is created with here: the source's,
// as the scan read it, mapped to this server as the dump's table collations are.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"
#include "hx_import/databases/server_version.h"

namespace hx::import {

class RootSession;

// Without a default from the scan, a database is created with this one.
inline constexpr const char* PLAIN_CHARSET = "utf8mb4";
inline constexpr const char* PLAIN_COLLATION = "utf8mb4_general_ci";

struct DatabaseDefault {
  std::string charset;
  std::string collation;  // empty: this server's default collation of `charset`
  // Why it is not the source's own, for the job log; empty where it is.
  std::string note;
  // The note is a warning: this server has no collation of the source's rules.
  bool warning = false;
  // " DEFAULT CHARACTER SET x [COLLATE y]", for CREATE DATABASE.
  std::string clause() const;
};

// The default of the manifest's DatabaseEntry `entry` (its `charset` and `collation`) on this
// server: a MySQL 0900 collation becomes MariaDB's uca1400 NO PAD one of the same rules, a
// MariaDB uca1400 one MySQL's collation of the same rules (collations.h), and one that this
// server lacks its nearest of the same case and accent rules, with a note. Raises Error, before
// anything is written, for a name that is not one, a collation of another character set, and
// one that this server has no match for.
DatabaseDefault database_default(const json& entry, const RootSession& root, const ServerVersion& server);

}  // namespace hx::import
