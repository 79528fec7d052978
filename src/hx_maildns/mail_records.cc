// The manifest's mailbox and zone records.
#include "hx_maildns/mail_records.h"

namespace hx::maildns {

json mailbox_entry(size_t number, const MailboxFields& fields) {
  json entry = json::object();
  entry["key"] = "m" + std::to_string(number);
  entry["address"] = fields.user + "@" + fields.domain;
  entry["user"] = fields.user;
  entry["domain"] = fields.domain;
  entry["hash"] = fields.hash;
  entry["password"] = fields.password;
  entry["quota_mb"] = fields.quota_mb;
  entry["size_mb"] = fields.size_mb;
  entry["src"] = fields.src;
  entry["mode"] = fields.mode;
  return entry;
}

// The key is "z" followed by `number`, so number 2 gives "z2"; `records` is taken by value and
// moved in, so the caller's array is consumed.
json zone_entry(size_t number, const std::string& domain, json records) {
  json entry = json::object();
  entry["key"] = "z" + std::to_string(number);
  entry["domain"] = domain;
  entry["records"] = std::move(records);
  return entry;
}

}  // namespace hx::maildns
