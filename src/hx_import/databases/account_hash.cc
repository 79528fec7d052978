// Stored hashes: reading them back, and the one clause that sets them again.
#include "hx_import/databases/account_hash.h"

#include <cctype>
#include <vector>

#include "base/error.h"
#include "base/mysql_batch.h"
#include "base/text.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/root_session.h"

namespace hx::import {

bool well_formed(const StoredHash& hash) {
  const std::string& bytes = hash.bytes;
  if (hash.plugin == "mysql_native_password") {
    if (bytes.empty()) return true;
    // An empty hash passes as no password; otherwise the hash must be exactly 41 bytes, a "*"
    // followed by 40 hexadecimal digits checked from index 1.
    if (bytes.size() != 41 || bytes[0] != '*') return false;
    for (size_t i = 1; i < bytes.size(); ++i)
      if (!isxdigit(static_cast<unsigned char>(bytes[i]))) return false;
    return true;
  }
  // Every plugin other than these two passes without a check.
  if (hash.plugin != "caching_sha2_password") return true;
  // The 70 bytes break down as "$A$" (3), rounds (3), "$" (1), salt (20) and digest (43), so the
  // positions checked below are fixed.
  if (bytes.size() != 70 || bytes.compare(0, 3, "$A$") != 0 || bytes[6] != '$') return false;
  for (size_t i = 3; i < 6; ++i)
    if (!isxdigit(static_cast<unsigned char>(bytes[i]))) return false;
  // The three digits are already known to be hexadecimal, so stoi cannot throw here; for example
  // "$A$005$" gives 5 and passes, while "$A$004$" gives 4 and is refused.
  if (std::stoi(bytes.substr(3, 3), nullptr, 16) < 5) return false;
  // The salt may hold any byte except NUL and "$".
  for (size_t i = 7; i < 27; ++i)
    if (bytes[i] == '\0' || bytes[i] == '$') return false;
  for (size_t i = 27; i < 70; ++i) {
    unsigned char c = bytes[i];
    if (!isalnum(c) && c != '.' && c != '/') return false;
  }
  return true;
}

std::optional<std::string> hash_clause(const StoredHash& hash, const ServerVersion& server) {
  bool printable = true;
  // Printable means every byte lies between 0x20 and 0x7e; an empty hash counts as printable and
  // becomes a quoted empty string.
  for (unsigned char c : hash.bytes) printable = printable && c >= 0x20 && c < 0x7f;
  std::string value;
  // A printable hash is quoted; any other hash needs a non-MariaDB server numbered 80017 or higher
  // for a hex literal, and otherwise no clause exists.
  if (printable)
    value = sql_string(hash.bytes);
  else if (!server.mariadb && server.number >= 80017)
    value = hex_literal(hash.bytes);
  else
    return std::nullopt;
  return " IDENTIFIED WITH " + sql_name(hash.plugin) + " AS " + value;
}

std::string to_hex(const std::string& bytes) { return hex_literal(bytes).substr(2); }

std::optional<std::string> from_hex(const std::string& text) {
  // An odd length is refused; each pair is checked before stoi, so stoi never sees a non-digit.
  // For example, "2A41" yields "*A".
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::optional<StoredHash> stored_hash(const RootSession& root, const std::string& user, const std::string& host) {
  // HEX() carries any bytes through the batch output unchanged, and from_hex turns them back.
  RawResult found = root.query_raw("SELECT plugin, HEX(authentication_string) FROM mysql.user WHERE User=" +
                                   sql_string(user) + " AND Host=" + sql_string(host) + ";\n");
  std::vector<std::vector<std::string>> rows = batch_rows(found.out);
  // A failed query, anything but one row of two columns, or an empty plugin all count as no
  // account.
  if (found.code != 0 || rows.size() != 1 || rows[0].size() != 2 || rows[0][0].empty()) return std::nullopt;
  std::optional<std::string> bytes = from_hex(rows[0][1]);
  if (!bytes) return std::nullopt;
  return StoredHash{rows[0][0], *bytes};
}

ServerVersion this_server(const RootSession& root) {
  CommandResult found = root.run("SELECT VERSION()");
  std::optional<ServerVersion> version = server_version(strip(found.out));
  // The raised message carries the query's error output.
  if (!version) throw Error("cannot read the version of this MySQL server: " + strip(found.err));
  return *version;
}

}  // namespace hx::import
