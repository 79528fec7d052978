// The local server's password policy, read before a password is drawn, and the passwords drawn
// to it: MySQL's validate_password, MariaDB's simple_password_check and cracklib_password_check.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hx::import {

class RootSession;

// What the policy asks of a password (each count at least what the import's own passwords hold).
struct PasswordPolicy {
  size_t length = 24;
  size_t lower = 1, upper = 1, digits = 1, marks = 1;
  // The settings as the server shows them ("name=value"), for a refusal's message.
  std::vector<std::string> settings;
};

// The longest password drawn: MySQL's caching_sha2_password takes none longer.
inline constexpr size_t MAX_MYSQL_PASSWORD = 256;

// The policy of this server as its variables say now; the import's own minimum where it has none
// or they cannot be read.
PasswordPolicy password_policy(const RootSession& root);

// A password of a-z, A-Z, 0-9 and "-", "_", "." with at least the counts `policy` asks, drawn by
// the kernel's random source and of the policy's length (at most MAX_MYSQL_PASSWORD).
std::string policy_password(const PasswordPolicy& policy);

// policy_password(password_policy(root)).
std::string policy_password(const RootSession& root);

// "(this server's password policy: ...; the import's passwords have ...)" for a refusal.
std::string policy_note(const PasswordPolicy& policy);

}  // namespace hx::import
