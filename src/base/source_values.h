// What a value read from a source may hold before it is handed on: into a line-based file
// (Pure-FTPd's, a crontab, a zone file, the job log), into a command, or as a domain name.
#pragma once

#include <string>
#include <string_view>

#include "base/control_chars.h"

namespace hx {

// A line feed, a carriage return or NUL: what ends or cuts a line of a text file wherever it stands.
bool breaks_line(std::string_view value);

// Within the limits of DNS: at most 253 bytes (a final "." not counted) and no label over 63.
bool domain_fits(std::string_view name);

// A value as a warning names it: Python's repr() of its first 80 characters ("..." after a cut),
// so that no line break of it reaches the job log and no huge value fills it.
std::string shown_value(std::string_view value);

// Why a domain name read from a source cannot be taken, or "" when it can.
std::string domain_name_fault(std::string_view name);

// A crypt hash ("$id$salt$hash") whole: "$", the scheme's letters and digits, "$", then only
// crypt's alphabet with the separators its schemes use; nothing that could end its field or
// line in a password file.
bool crypt_hash_form(std::string_view hash);

}  // namespace hx
