// Integers read from text as Python's int() reads them, held in 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hx::pystr {

// int(text) in base 10: white space around, an optional sign, decimal digits of any script with
// single underscores between them. Nothing when the text is no such integer; a value beyond
// int64_t is held at the nearest bound instead of wrapping around.
std::optional<int64_t> read_int(std::string_view text);

// read_int(text), but nothing for a value beyond int64_t, for callers that cannot hold one.
std::optional<int64_t> read_int_in_range(std::string_view text);

// ValueError's text for a literal that int() refuses.
std::string int_literal_error(std::string_view text);

// a * b and a + b, held at the bounds of int64_t.
int64_t saturating_multiply(int64_t a, int64_t b);
int64_t saturating_add(int64_t a, int64_t b);

}  // namespace hx::pystr
