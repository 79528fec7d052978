// The new passwords that a job's imports set (MySQL users, mailboxes), kept in the job's
// directory from the moment each is set, so that no retry, kill or failure loses one.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::import {

class Importer;

// The job's kept list of {"type", "user", "password"}; a job whose earlier attempts predate the
// list starts from the passwords of its last report.
json kept_passwords(const std::string& jid);

// A password that the import has just set for `user`: kept in the job's list and listed in the
// attempt's report, in place of an older entry of the same login.
void record_new_password(Importer& importer, const std::string& type, const std::string& user,
                         const std::string& password);

}  // namespace hx::import
