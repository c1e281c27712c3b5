// Quoting of texts in messages, with the exact rules of the %q verb used across the program's
// messages: a double-quoted text with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace quav::base {

// Double quotes around the text; \" and \\ for quote and backslash; \a \b \f \n \r \t \v for
// those controls; other bytes below 0x20 and 0x7F as \x and two lowercase hex digits; a byte
// that is not part of valid UTF-8 as \x..; a printable character (IsPrint) as itself; any other
// character as \u and four hex digits, or \U and eight above U+FFFF.
std::string Quote(std::string_view text);

// The text as one word of a POSIX shell: in single quotes, each of its own written '\''.
std::string ShellQuote(std::string_view text);

// Printable: a letter, mark, number, punctuation or symbol (Unicode categories L, M, N, P, S),
// or the ASCII space U+0020.
bool IsPrint(char32_t c);

}  // namespace quav::base
