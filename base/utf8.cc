/*
 * Decodes, encodes, checks and trims UTF-8 with no state kept between calls. DecodeRune alone
 * judges multi-byte sequences, and the validating, counting and trimming loops step by the size it
 * answers. That size is at least 1 for non-empty input, so those loops advance even over invalid
 * bytes.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace quav::base {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t min;
  char32_t c;
  // C0 and C1 could only begin overlong forms, so they fall through to the error with stray
  // continuation bytes and F5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, min = 0x80, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, min = 0x800, c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone can't rule these out: E0 80 80 decodes to 0, under min 0x800, and ED A0 80
  // to the surrogate 0xD800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kRuneError, 1};
  return {c, need};
}

void AppendRune(std::string& out, char32_t c) {
  // Must precede the length choice, or a surrogate would be written as three bytes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kRuneError;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // Most text is ASCII: eight bytes at a time while no byte has its high bit set.
    while (s.size() >= 8) {
      uint64_t word;
      // memcpy because the text may be unaligned; the mask treats all bytes alike, so byte order
      // doesn't matter.
      std::memcpy(&word, s.data(), sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      s.remove_prefix(sizeof word);
    }
    if (s.empty()) break;
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    // The size tells a failure from a real U+FFFD in the text, which decodes with size 3.
    if (r.value == kRuneError && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, stays outside the range.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsUnicodeSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // The start of the last rune: step back over continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = DecodeRune(s.substr(start));
    // The rune must end exactly at the end of the text: for 20 80 it decodes the space with size 1
    // of 2 bytes, so trimming stops and the stray byte stays.
    if (r.size != s.size() - start || !IsUnicodeSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace quav::base
