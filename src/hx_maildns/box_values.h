// Values of a MailboxEntry as the mail-server client takes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_file.h"
#include "hx_maildns/mail_records.h"

namespace hx::maildns {

// box[key] as text: text as it is, anything else in its text form; raises KeyError when the
// key is missing.
std::string box_text(const json& box, std::string_view key);

// box.get(key) as text, or the empty text when it is missing or unset.
std::string box_text_or_empty(const json& box, std::string_view key);

// int(box.get(key) or 0): a fraction cut toward zero, a text read as a decimal integer; raises
// ValueError or TypeError for what int() refuses.
int64_t box_integer(const json& box, std::string_view key);

// The quota BillionMail gives a new domain, and a mailbox whose source had none: 10 GiB.
inline constexpr int64_t kDefaultQuota = 10737418240;

// The box's `quota_mb` in bytes, as box_integer reads it; 0 for no quota.
int64_t quota_bytes(const json& box);

}  // namespace hx::maildns
