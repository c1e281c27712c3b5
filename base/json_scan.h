// The JSON reader's scan of a string's plain bytes, apart so that its tests can hold the wide
// form of this machine beside the portable one. Only base/json.cc, its tests and the readers that
// scan a narrower JSON of their own before the reader (the claude adapter's delta lines) include
// it.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>

namespace quav::base::json::internal {

// The same as PlainRun, eight bytes at a time on any machine (byte by byte where it is not
// little-endian); PlainRun is this where the machine offers nothing wider.
size_t PlainRunPortable(const char* p, size_t n);

// The number of plain bytes at the start of the n bytes at p: printable ASCII other than '"'
// and '\\'. A string's bytes up to the first that is not plain are its text as they stand.
// Inline: most strings are short, and their readers call it for each.
[[gnu::always_inline]] inline size_t PlainRun(const char* p, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Compared as signed bytes, those from 0x80 up are below 0x20 too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
  return i + PlainRunPortable(p + i, n - i);
#else
  return PlainRunPortable(p, n);
#endif
}

}  // namespace quav::base::json::internal
