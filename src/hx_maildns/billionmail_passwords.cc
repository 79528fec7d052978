// The BillionMail client's password carry-over: the source's clear password becomes a
// SHA512-crypt hash made by openssl, a source crypt hash is stored as it is, each behind its
// Dovecot scheme name.
#include "base/error.h"
#include "base/python_text.h"
#include "base/random.h"
#include "base/text.h"
#include "hx_maildns/billionmail.h"
#include "hx_maildns/box_values.h"
#include "hx_maildns/command_runner.h"
#include "hx_maildns/constants.h"

namespace hx::maildns {
namespace {

std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// BillionMail keeps the clear password beside its hash, as hex of its base64 form.
std::string password_encode(const std::string& password) { return hex(base64(password)); }

// The assignments that store a clear password, or nothing when openssl gives no hash. A
// password with a line break or NUL cannot pass through `openssl passwd -stdin` whole (it reads
// one line), so it is not hashed: a hash of its first line would not let the owner log in.
std::optional<std::string> clear_password_assignments(const std::string& password) {
  if (password.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return std::nullopt;
  CommandResult result = run_command({"openssl", "passwd", "-6", "-stdin"}, 30, password + "\n");
  std::string hash = pystr::strip(result.out);
  if (result.code != 0 || !starts_with(hash, "$6$")) return std::nullopt;
  return "password=" + BillionMail::quote("{SHA512-CRYPT}" + hash) +
         ", password_encode=" + BillionMail::quote(password_encode(password));
}

// True only when psql reports that the statement changed one row: an UPDATE that finds no
// mailbox under the address stores nothing.
bool updated_one(const std::string& output) { return pystr::strip(output) == "UPDATE 1"; }

// The one statement that stores a password: the same text for a source password and for a
// generated one.
std::string password_update(const std::string& assignments, const std::string& address) {
  return "update mailbox set " + assignments + " where username=" + BillionMail::quote(address) + ";";
}

}  // namespace

std::string generated_password() {
  return random_choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 18) + "Aa1";
}

bool BillionMail::set_password(const json& box) {
  std::string hash = box_text_or_empty(box, "hash");
  std::string scheme;
  for (const auto& [prefix, name] : HASH_SCHEMES)
    if (starts_with(hash, prefix)) scheme = name;
  std::optional<std::string> assignments;
  std::string password = box_text_or_empty(box, "password");
  if (!password.empty())
    assignments = clear_password_assignments(password);  // the clear password alone, even if it fails
  else if (!scheme.empty())
    assignments = "password=" + quote("{" + scheme + "}" + hash);
  if (!assignments) return false;
  return updated_one(sql(password_update(*assignments, box_text(box, "address"))));
}

std::string BillionMail::take_over(const json& box) {
  int64_t quota = quota_bytes(box);
  std::string address = box_text(box, "address");
  sql("update mailbox set quota=" + std::to_string(quota != 0 ? quota : kDefaultQuota) +
      ", quota_active=" + (quota != 0 ? "1" : "0") + " where username=" + quote(address) + ";");
  std::string password = generated_password();
  if (set_password(box)) return "original";
  // The generated password is reported only once the mailbox has it.
  std::optional<std::string> assignments = clear_password_assignments(password);
  if (!assignments || !updated_one(sql(password_update(*assignments, address))))
    throw RuntimeError("BillionMail took no password for " + address);
  return password;
}

}  // namespace hx::maildns
