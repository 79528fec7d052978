// A MySQL account's stored password hash, and the clause that gives it to an account again in
// the form that the server's grammar takes.
#pragma once

#include <optional>
#include <string>

#include "hx_import/databases/server_version.h"

namespace hx::import {

class RootSession;

// What an account authenticates with: its plugin and the hash's bytes as the server stores them.
struct StoredHash {
  std::string plugin;
  std::string bytes;
};

// Whether `hash` has the form its plugin writes, where the server would refuse any other:
// mysql_native_password's "*" and 40 hexadecimal digits (or nothing, for no password), and
// caching_sha2_password's "$A$", its rounds in three hexadecimal digits (5 to 0xFFF, the
// thousands of rounds that the server takes), "$", a salt of 20 bytes and a digest of 43
// characters of crypt's base64. Other plugins' hashes are taken as the server stored them.
bool well_formed(const StoredHash& hash);

// " IDENTIFIED WITH plugin AS value": a hash of printable ASCII as a quoted string, which every
// server takes; any other hash as a hexadecimal literal, which only MySQL from 8.0.17 on reads
// there. Nothing where the server has no form for the hash.
std::optional<std::string> hash_clause(const StoredHash& hash, const ServerVersion& server);

// `bytes` as hexadecimal digits, and back.
std::string to_hex(const std::string& bytes);
// The bytes of a hexadecimal text; nothing when it is not one.
std::optional<std::string> from_hex(const std::string& text);

// The stored hash of `user`@`host`; nothing when the account does not exist.
std::optional<StoredHash> stored_hash(const RootSession& root, const std::string& user, const std::string& host);

// This server's version, as VERSION() gives it; raises Error when it cannot be read.
ServerVersion this_server(const RootSession& root);

}  // namespace hx::import
