// The MySQL users of the imported databases: created with the source's password hash where it
// can be reused, else with a generated password that the report lists.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"

namespace hx::import {

class Importer;

// Both accounts of every user, in this order.
inline const std::vector<std::string> MYSQL_HOSTS = {"localhost", "127.0.0.1"};

// Makes sure the user of the DbUserEntry `user` exists and returns the hosts of the accounts that
// may be granted its databases: none for a reserved account, for an account that exists here
// and was neither created by this job nor holds the source's hash, and for a user whose creation
// failed earlier in the run. Raises Error when a new password cannot be set.
std::vector<std::string> ensure_user(Importer& importer, const json& user);

}  // namespace hx::import
