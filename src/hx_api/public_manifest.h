// The copy of a manifest that the browser receives: no keys, certificates, hashes or passwords.
#pragma once

#include "base/json_file.h"

namespace hx::api {

// A deep copy of `manifest` with each site's ssl cut to {not_after, expired} and its files to
// {src, exclude}, the hashes of database users and FTP accounts removed, and each mailbox's hash
// and password replaced by the flag keeps_password. Raises for the malformed records a scan never
// writes (a site without files, a null list).
json public_manifest(const json& manifest);

// The address that the zones' A records for "@", "www" and "mail" give most often, the first
// seen on a tie; "" when there is none.
json zone_ip_guess(const json& zones);

}  // namespace hx::api
