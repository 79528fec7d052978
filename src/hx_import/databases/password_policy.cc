// A password policy: the settings of the plugin or component that holds it, read as numbers;
// marks are what both servers count as "special" or "other" characters.
#include "hx_import/databases/password_policy.h"

#include <algorithm>
#include <string_view>

#include "base/mysql_batch.h"
#include "base/random.h"
#include "base/text.h"
#include "hx_import/databases/root_session.h"

namespace hx::import {
namespace {

constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view DIGITS = "0123456789";
// Marks that survive configuration files, shells and URLs.
constexpr std::string_view MARKS = "-_.";

// Reads a variable's value as a count: any non-digit character gives 0, so "ON", "-1" and "" give
// 0, and the cap of 1000000 keeps n * 10 from overflowing on a long run of digits.
size_t number(const std::string& value) {
  size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    n = std::min<size_t>(n * 10 + size_t(c - '0'), 1000000);
  }
  return n;
}

// A uniform index below `bound` from the kernel's random source.
size_t random_below(size_t bound) {
  // Rejection sampling: limit is the largest multiple of bound at or below 2^32, so every index is
  // equally likely; for bound 3, 2^32 % 3 is 1, so only the single value 2^32-1 is drawn again.
  // Every caller passes the size of a non-empty alphabet, so bound is never zero.
  const size_t limit = (size_t(1) << 32) - ((size_t(1) << 32) % bound);
  for (;;) {
    std::string bytes = random_bytes(4);
    size_t value = 0;
    // Joins the four bytes big-endian into a value from 0 to 2^32-1.
    for (unsigned char c : bytes) value = (value << 8) | c;
    if (value < limit) return value % bound;
  }
}

}  // namespace

PasswordPolicy password_policy(const RootSession& root) {
  PasswordPolicy policy;
  CommandResult shown = root.run(
      "SHOW GLOBAL VARIABLES WHERE Variable_name LIKE 'validate\\_password%' OR Variable_name LIKE "
      "'simple\\_password\\_check%' OR Variable_name LIKE 'cracklib\\_password%'");
  // When the variables cannot be read, the defaults stand: 24 characters with one of each kind.
  if (shown.code != 0) return policy;
  bool mysql_low = false;
  size_t mysql_length = 0, mysql_mixed = 0, mysql_digits = 0, mysql_special = 0;
  for (const std::vector<std::string>& row : batch_rows(shown.out)) {
    // Only rows of name and value count; the name is lower-cased before any match.
    if (row.size() != 2) continue;
    std::string name = to_lower_ascii(row[0]);
    policy.settings.push_back(name + "=" + row[1]);
    size_t value = number(row[1]);
    // MySQL 5.7's plugin writes validate_password_length, the 8.0 component validate_password.length.
    std::string key = starts_with(name, "validate_password") && name.size() > 18 ? name.substr(18) : "";
    if (key == "length") mysql_length = value;
    else if (key == "mixed_case_count") mysql_mixed = value;
    else if (key == "number_count") mysql_digits = value;
    else if (key == "special_char_count") mysql_special = value;
    else if (key == "policy") mysql_low = row[1] == "0" || to_lower_ascii(row[1]) == "low";
    else if (name == "simple_password_check_minimal_length") policy.length = std::max(policy.length, value);
    else if (name == "simple_password_check_digits") policy.digits = std::max(policy.digits, value);
    else if (name == "simple_password_check_letters_same_case") {
      policy.lower = std::max(policy.lower, value);
      policy.upper = std::max(policy.upper, value);
    } else if (name == "simple_password_check_other_characters") policy.marks = std::max(policy.marks, value);
  }
  // The MySQL length is taken under every policy level, LOW included.
  policy.length = std::max(policy.length, mysql_length);
  // Under LOW, MySQL checks the length alone.
  if (!mysql_low) {
    policy.lower = std::max(policy.lower, mysql_mixed);
    policy.upper = std::max(policy.upper, mysql_mixed);
    policy.digits = std::max(policy.digits, mysql_digits);
    policy.marks = std::max(policy.marks, mysql_special);
  }
  // cracklib_password_check has no variables of its own to show: its presence is the plugin's.
  CommandResult cracklib = root.run(
      "SELECT PLUGIN_STATUS FROM information_schema.PLUGINS WHERE PLUGIN_NAME='cracklib_password_check'");
  // The plugin changes no count here; it is only listed in the settings that a refusal's message
  // shows.
  if (cracklib.code == 0 && strip(cracklib.out) == "ACTIVE") policy.settings.push_back("cracklib_password_check=ACTIVE");
  return policy;
}

std::string policy_password(const PasswordPolicy& policy) {
  std::string password;
  auto draw = [&](std::string_view kind, size_t count) {
    // Drawing stops at MAX_MYSQL_PASSWORD, so counts that add up to more are cut short.
    for (size_t i = 0; i < count && password.size() < MAX_MYSQL_PASSWORD; ++i) password += kind[random_below(kind.size())];
  };
  draw(LOWER, policy.lower);
  draw(UPPER, policy.upper);
  draw(DIGITS, policy.digits);
  draw(MARKS, policy.marks);
  std::string alphabet = std::string(LOWER) + std::string(UPPER) + std::string(DIGITS) + std::string(MARKS);
  // At least the required characters already drawn: with the default 24 and four required, 20 more
  // come from the whole alphabet; length is never below password.size(), so the subtraction cannot
  // wrap.
  size_t length = std::min(std::max(policy.length, password.size()), MAX_MYSQL_PASSWORD);
  draw(alphabet, length - password.size());
  // The required characters take random places (Fisher-Yates).
  for (size_t i = password.size(); i > 1; --i) std::swap(password[i - 1], password[random_below(i)]);
  return password;
}

std::string policy_password(const RootSession& root) { return policy_password(password_policy(root)); }

std::string policy_note(const PasswordPolicy& policy) {
  // The length shown is the policy's, capped; the counts are shown as the policy asks them.
  return "(this server's password policy: " +
         (policy.settings.empty() ? std::string("its settings could not be read") : join(policy.settings, ", ")) +
         "; the import's password had " + std::to_string(std::min(policy.length, MAX_MYSQL_PASSWORD)) +
         " characters, of them at least " + std::to_string(policy.lower) + " lower-case, " +
         std::to_string(policy.upper) + " upper-case, " + std::to_string(policy.digits) + " digits and " +
         std::to_string(policy.marks) + " of - _ ., and none is drawn longer than " +
         std::to_string(MAX_MYSQL_PASSWORD) + ")";
}

}  // namespace hx::import
