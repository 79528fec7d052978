// The manifest's mailbox and zone records, in the key order the manifest stores them.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_file.h"

namespace hx::maildns {

// The MB of `quota_mb` and `size_mb`, in bytes.
inline constexpr int64_t kMegabyte = 1048576;

struct MailboxFields {
  std::string user;
  std::string domain;
  std::string hash;
  std::string password;
  int64_t quota_mb = 0;
  json size_mb;  // a float from a local tree, an integer from a remote du
  std::string src;
  std::string mode;
};

// A MailboxEntry numbered `number` (its key "m<number>").
json mailbox_entry(size_t number, const MailboxFields& fields);

// A ZoneEntry numbered `number` (its key "z<number>").
json zone_entry(size_t number, const std::string& domain, json records);

}  // namespace hx::maildns
