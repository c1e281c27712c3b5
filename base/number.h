// Integers read from text the way the wire, the settings and the query strings write them.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quav::base {

// For a signed I: an optional "+" or "-", then one or more decimal digits, within the range of I
// (as Go's strconv.ParseInt(s, 10, bits)). For an unsigned I: one or more decimal digits and
// nothing else, no sign either, within the range of I. Nothing for anything else, white space
// included.
template <class I>
std::optional<I> ParseDecimal(std::string_view s) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  std::string_view number = s;
  if constexpr (std::is_signed_v<I>) {
    // from_chars takes a "-" but not a "+", and must not see a sign after a "+".
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty() || (number.size() != s.size() && number.front() == '-')) return std::nullopt;
    if (number.front() == '-' && number.size() == 1) return std::nullopt;
  }
  // For an unsigned I, from_chars takes no sign at all.
  if (number.empty()) return std::nullopt;
  I v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v, 10);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

// The whole part of a finite d, held within int64_t's range (its nearest end beyond it).
inline int64_t SaturatedWhole(double d) {
  const double whole = std::trunc(d);
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (whole >= kTop) return std::numeric_limits<int64_t>::max();
  if (whole < -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(whole);
}

}  // namespace quav::base
