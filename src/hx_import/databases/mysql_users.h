// The MySQL users of the imported databases: created with the source's password hash where it
// can be reused, else with a generated password that the report lists.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_file.h"

namespace hx::import {

class Importer;
class RootSession;

// Both accounts of every user, in this order.
inline const std::vector<std::string> MYSQL_HOSTS = {"localhost", "127.0.0.1"};

// Makes sure the user of the DbUserEntry `user` exists and returns the hosts of the accounts that
// may be granted its databases: none for a reserved account, for an account that exists here
// and was neither created by this job nor holds the source's hash, and for a user whose creation
// failed earlier in the run, and for a name that is refused (empty, or a loader account's form)
// with a warning naming `database`. Raises Error when a new password cannot be set. `hold`: a
// user that this job makes, or made in an earlier attempt, is held for the load of its databases
// (OwnUsers), and gets the source's hash only afterwards. `root`: the session of the database item
// that needs the user, whose client then makes it; else a session of its own.
std::vector<std::string> ensure_user(Importer& importer, const json& user, bool hold = false,
                                     const std::string& database = "", const RootSession* root = nullptr);

// What the import does with the user `name` that this server already holds (`existing`: each
// account's host and stored hash), of which `ours` says whether this job created it and `hash` is
// the source's: the hosts that may be granted its databases, and the warning that it logs.
struct ExistingUser {
  std::vector<std::string> hosts;
  std::string why;
};
ExistingUser existing_user(const std::string& name, const std::vector<std::pair<std::string, std::string>>& existing,
                           bool ours, const std::string& hash);

// The client's own error lines of `err` ("ERROR ..."), on one line; all of it when it has none.
std::string client_error_lines(const std::string& err);

// The server's error text for a refused password, without the password; where its password
// policy refused it (ERROR 1819), the policy's settings are named.
std::string password_refusal(const RootSession& root, const std::string& err, const std::string& password);

// Lists the new password of `user` in the report, with the warning that its source hash (made by
// `plugin`) could not be reused.
void report_new_password(Importer& importer, const std::string& user, const std::string& password,
                         const std::string& plugin);

// Whether this job created the accounts of `user` (in this attempt or an earlier one).
bool user_created_by_job(Importer& importer, const std::string& user);

// Gives both accounts of the DbUserEntry `user` their source hash again, where this server takes
// it, else a new password that the report lists (with a warning). Raises Error when neither can
// be set. Through `root`'s client.
void set_password_again(Importer& importer, const RootSession& root, const json& user);

}  // namespace hx::import
