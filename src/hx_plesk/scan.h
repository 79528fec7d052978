// The Plesk scan: a live Plesk server read over SSH into a manifest, and its domain list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "hx_plesk/scan_state.h"
#include "hx_plesk/source_shell.h"

namespace hx::plesk {

// The Plesk readers of the mail and DNS module, bound when the scan reaches its mail step.
class MailReaders {
 public:
  struct Answer {
    json records = json::array();
    std::optional<std::string> error;  // the text of the reader's error, when it failed
    std::vector<std::string> warnings;  // what the reader left out or could not read, when it did not fail
  };
  virtual ~MailReaders() = default;
  // Raises when the module cannot be bound; that ends the scan.
  virtual void bind() = 0;
  // A reader's failure comes back as `error`; only an interrupt is raised.
  virtual Answer mailboxes(const DomainFilter& only_domains) = 0;
  virtual Answer zones(const DomainFilter& only_domains) = 0;
};

json scan(const std::string& jid, SourceShell& remote, const DomainFilter& only_domains, MailReaders& readers);

// The hosted domains with their document roots and PHP version codes, sorted by name.
json list_domains(SourceShell& remote);

}  // namespace hx::plesk
