// Cryptographically random values from the kernel.
#pragma once

#include <string>
#include <string_view>

namespace hx {

// `count` random bytes.
std::string random_bytes(size_t count);

// `length` lower-case hexadecimal characters.
std::string random_hex(size_t length);

// `length` characters, each drawn uniformly from `alphabet`.
std::string random_choice(std::string_view alphabet, size_t length);

}  // namespace hx
