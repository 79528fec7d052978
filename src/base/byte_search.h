// Finding the first of two bytes in a long text, sixteen bytes at a time where the processor
// has SSE2 (every x86-64 one), byte by byte elsewhere.
#pragma once

#include <cstddef>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace hx {

// The place of the first `a` or `b` in text[from, to); `to` when there is none.
inline size_t find_either(std::string_view text, size_t from, size_t to, char a, char b) {
  const char* data = text.data();
  size_t i = from;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(a), second = _mm_set1_epi8(b);
  for (; i + 16 <= to; i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, first), _mm_cmpeq_epi8(chunk, second)));
    if (found) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(found)));
  }
#endif
  while (i < to && data[i] != a && data[i] != b) ++i;
  return i;
}

}  // namespace hx
