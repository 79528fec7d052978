// Generated passwords for the accounts that cannot keep their source password.
#pragma once

#include <cstddef>
#include <string>

namespace hx::import {

// `length` characters drawn uniformly from a-z, A-Z and 0-9 by the kernel's random source.
std::string generated_password(size_t length = 20);

// A password for a MySQL account that a server's password policy takes: `length` (at least 20)
// characters of a-z, A-Z, 0-9 and "-", "_", ".", with at least one of each kind, drawn by the
// kernel's random source. Those three marks survive configuration files, shells and URLs.
std::string mysql_password(size_t length = 24);

}  // namespace hx::import
