// Integers read from zone text and records as the host's int() reads them, held in 64 bits:
// a value beyond that range is held at the nearest bound instead of wrapping around.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hx::maildns {

// int(text): white space around, an optional sign, decimal digits of any script with single
// underscores between them. Nothing when the text is no such integer.
std::optional<int64_t> read_int(std::string_view text);

// a * b and a + b, held at the bounds of int64_t.
int64_t saturating_multiply(int64_t a, int64_t b);
int64_t saturating_add(int64_t a, int64_t b);

}  // namespace hx::maildns
