// Which running containers are BillionMail's Postgres and Dovecot: those that compose's own
// labels give to the install's services, whatever their names.
#pragma once

#include <string>

namespace hx::maildns {

struct MailContainers {
  std::string pg;       // empty when the listing has none
  std::string dovecot;  // empty when the listing has none
};

// The `docker ps --format` template of container_listing(): one JSON array per running container,
// its names, its compose service and its compose project's folder. JSON keeps a label that holds
// a tab or a line break on its own line.
extern const char* const kContainerFormat;

// The first containers of a listing in kContainerFormat whose service label is
// "pgsql-billionmail" (and "dovecot-billionmail") and whose project folder label is the folder
// `install` (both paths resolved). A container of another project, or one without the labels,
// may not receive the mail database's statements or its password hashes, whatever its name.
MailContainers mail_containers(const std::string& install, const std::string& listing);

// The same for the first install of billionmail_settings_files(); empty names when there is none.
MailContainers installed_mail_containers(const std::string& listing);

}  // namespace hx::maildns
