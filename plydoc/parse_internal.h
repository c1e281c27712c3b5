// What the three parsers share: the nesting refusal, a reader's failure as a cause, and the
// number readers behind numberFromString that the YAML core schema uses as well. Only for the
// parse*.cc files of this library.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace plydoc::internal {

// E_PARSE "%s: nesting deeper than 1000 levels", with the line after the path when it is known.
[[noreturn]] void tooDeep(std::string_view path);
[[noreturn]] void tooDeep(std::string_view path, int line);

// A reader's own failure text as a cause to wrap.
std::exception_ptr causeOf(std::string text);

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer text (optional sign, digits) within int64.
std::optional<int64_t> parseDecimalInt(std::string_view text);

// Digits of the given base (8 or 16) as an int64, or nothing when they do not fit.
std::optional<int64_t> parseBaseDigits(std::string_view digits, int base);

// A float's text as a double: an overflow gives an infinity, an underflow zero; a text that is
// no number gives nothing.
std::optional<double> parseFloatOrInf(std::string_view text);

}  // namespace plydoc::internal
