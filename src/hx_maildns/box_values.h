// Values of a MailboxEntry as the mail-server client takes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_file.h"

namespace hx::maildns {

// box[key] as text: text as it is, anything else in its text form; raises KeyError when the
// key is missing.
std::string box_text(const json& box, std::string_view key);

// box.get(key) as text, or the empty text when it is missing or unset.
std::string box_text_or_empty(const json& box, std::string_view key);

// int(box.get(key) or 0): a fraction cut toward zero, a text read as a decimal integer; raises
// ValueError or TypeError for what int() refuses.
int64_t box_integer(const json& box, std::string_view key);

}  // namespace hx::maildns
