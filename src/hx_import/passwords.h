// Generated passwords for the accounts that cannot keep their source password.
#pragma once

#include <cstddef>
#include <string>

namespace hx::import {

// `length` characters drawn uniformly from a-z, A-Z and 0-9 by the kernel's random source.
std::string generated_password(size_t length = 20);

}  // namespace hx::import
