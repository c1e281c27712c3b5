// Small UTF-8 helpers shared by the quoting, the JSON writer and the readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quav::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of `s`. Answers the rune and its length in bytes; an invalid or
// truncated sequence (overlong forms, surrogates and values above U+10FFFF included) answers
// kRuneError with length 1. An empty `s` answers kRuneError with length 0.
struct Rune {
  char32_t value;
  size_t size;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of c (kRuneError for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t c);

bool ValidUTF8(std::string_view s);

// The number of code points (each invalid byte counts as one).
size_t RuneCount(std::string_view s);

// White space by Unicode's White_Space property.
bool IsUnicodeSpace(char32_t c);

// The text without the white space (IsUnicodeSpace) at both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace quav::base
