// Character tables behind python_text.cc and utf8_chars.cc, generated from the interpreter's Unicode data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::tables {

struct CaseMapping {
  uint32_t from;
  uint32_t to;
};

// A character whose upper case is made of ASCII letters only (such as U+0131 -> "I").
struct AsciiUpper {
  uint32_t from;
  const char* to;
};

// Simple lower-case mappings, sorted by `from`; U+0130 is handled apart (it lowers to two).
extern const CaseMapping kLower[];
extern const size_t kLowerCount;

extern const AsciiUpper kAsciiUpper[];
extern const size_t kAsciiUpperCount;

struct CodeRange {
  uint32_t first;
  uint32_t last;
};

// The zero of every run of ten decimal digits (category Nd), sorted.
extern const uint32_t kDigitZeros[];
extern const size_t kDigitZeroCount;

// The characters from U+0080 on that str.isprintable() refuses (categories C and Z but the
// space), as sorted runs.
extern const CodeRange kUnprintable[];
extern const size_t kUnprintableCount;

}  // namespace hx::tables
