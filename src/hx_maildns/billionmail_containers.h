// Which running containers are BillionMail's Postgres and Dovecot: those of the install's own
// compose project, by the exact names compose gives them.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::maildns {

struct MailContainers {
  std::string pg;       // empty when the listing has none
  std::string dovecot;  // empty when the listing has none
};

// The compose project of the install in `base` with the settings `env`: COMPOSE_PROJECT_NAME
// when set, else the folder's name as compose reduces it (lower case, only letters, digits, "-"
// and "_", beginning with a letter or digit).
std::string compose_project(const std::string& base, const json& env);

// The first names of a `docker ps` listing that are exactly "<project>-<service>-<n>" (compose
// v2) or "<project>_<service>_<n>" (compose v1), for the services "pgsql-billionmail" and
// "dovecot-billionmail". A name that only contains "pgsql" belongs to someone else and may not
// receive the mail database's statements or its password hashes.
MailContainers mail_containers(const std::string& project, const std::string& listing);

// Both of the above for the first install of billionmail_settings_files(); empty names when
// there is none.
MailContainers installed_mail_containers(const std::string& listing);

}  // namespace hx::maildns
