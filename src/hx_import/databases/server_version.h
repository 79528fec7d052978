// The version of the MySQL or MariaDB server that reads a dump, and what follows from it.
#pragma once

#include <optional>
#include <string>

namespace hx::import {

// The server that reads the dump, as its versioned comments depend on it.
struct ServerVersion {
  long number = 0;  // 10.11.6 is 101106, 8.0.36 is 80036
  bool mariadb = false;
  // The collation map takes, for every uca1400 collation, a target that keeps apart all that
  // the source keeps apart, symbols too, even where it is stricter in case and accents.
  bool strict_collations = false;
  // Its lower_case_table_names: other than 0, it reads table names that differ only in case as one.
  int lower_case_names = 0;
  // It has MariaDB's uca1400 collations (from 10.10.1 on).
  bool has_uca1400() const { return mariadb && number >= 101001; }
  // It prepares CREATE TRIGGER, PROCEDURE and FUNCTION, so that root can write a stored program
  // again from the server's own record of it as one value that can be only one statement
  // (MariaDB from 10.6.2 on).
  bool prepares_programs() const { return mariadb && number >= 100602; }
  // It refuses the sql_mode words that MySQL 8.0 removed (NO_AUTO_CREATE_USER, ORACLE, ...).
  bool refuses_old_modes() const { return !mariadb && number >= 80000; }
};

// The text of VERSION() ("10.11.6-MariaDB-0+deb12u1", "8.0.36"); nothing when it is not one.
std::optional<ServerVersion> server_version(const std::string& text);

}  // namespace hx::import
