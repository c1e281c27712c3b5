// The JSON reader's and writer's scan of a string's plain bytes (and their copy), apart so that
// its tests can hold the wide form of this machine beside the portable one. Only base/json.cc,
// its tests, the string writer's header (json_write.h, for the record codec) and the readers that
// scan a narrower JSON of their own before the reader (the claude adapter's delta lines) include
// it.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quav::base::json::internal {

// The same as PlainRun, eight bytes at a time on any machine (byte by byte where it is not
// little-endian); PlainRun is this where the machine offers nothing wider.
template <bool kHtml = false>
size_t PlainRunPortable(const char* p, size_t n);

// Whether the byte is plain, as PlainRun counts it.
template <bool kHtml = false>
[[gnu::always_inline]] inline bool IsPlain(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' &&
         !(kHtml && (b == '<' || b == '>' || b == '&'));
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes of v that is not plain, as PlainRun counts them.
template <bool kHtml>
[[gnu::always_inline]] inline unsigned StopMask(__m128i v) {
  // Compared as signed bytes, those from 0x80 up are below 0x20 too.
  __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  if constexpr (kHtml) {
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}

template <bool kHtml>
[[gnu::always_inline]] inline unsigned StopMask16(const char* p) {
  return StopMask<kHtml>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

// The number of plain bytes at the start of the n bytes at p: printable ASCII other than '"'
// and '\\', and other than '<', '>' and '&' when kHtml (the writer's html-safe strings). A
// string's bytes up to the first that is not plain are its text as they stand, read or written.
// Inline: most strings are short, and their readers and writers call it for each. Short runs
// are read as two pieces that overlap, the first bytes and the last, never past the n bytes.
template <bool kHtml = false>
[[gnu::always_inline]] inline size_t PlainRun(const char* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (const unsigned mask = StopMask16<kHtml>(p + i); mask != 0) {
        return i + static_cast<size_t>(std::countr_zero(mask));
      }
    }
    if (i == n) return n;
    // The last bytes, in the block that ends with them: those in it before i are plain.
    const unsigned mask = StopMask16<kHtml>(p + n - 16);
    return mask == 0 ? n : n - 16 + static_cast<size_t>(std::countr_zero(mask));
  }
  if (n >= 8) {
    // The first eight bytes and the last eight: a stop among the last counts only when the first
    // have none, and then it is where the last eight place it.
    const __m128i v =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    const unsigned mask = StopMask<kHtml>(v);
    if (mask == 0) return n;
    const auto at = static_cast<size_t>(std::countr_zero(mask));
    return at < 8 ? at : n - 16 + at;
  }
  if (n >= 4) {
    // The same with four and four; the upper eight bytes of the block are not looked at.
    int first, last;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + n - 4, sizeof last);
    const unsigned mask = StopMask<kHtml>(_mm_set_epi32(0, 0, last, first)) & 0xFF;
    if (mask == 0) return n;
    const auto at = static_cast<size_t>(std::countr_zero(mask));
    return at < 4 ? at : n - 8 + at;
  }
  size_t i = 0;
  while (i < n && IsPlain<kHtml>(p[i])) ++i;
  return i;
#else
  return PlainRunPortable<kHtml>(p, n);
#endif
}

// Copies n bytes, a run of a string's text: most are short, and those up to 16 bytes are copied
// as their first bytes and their last, which overlap, rather than through a call of memcpy.
[[gnu::always_inline]] inline void CopyRun(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    uint64_t first, last;
    std::memcpy(&first, from, 8);
    std::memcpy(&last, from + n - 8, 8);
    std::memcpy(to, &first, 8);
    std::memcpy(to + n - 8, &last, 8);
  } else if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, from, 4);
    std::memcpy(&last, from + n - 4, 4);
    std::memcpy(to, &first, 4);
    std::memcpy(to + n - 4, &last, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace quav::base::json::internal
