// Integers read from text the way the wire, the settings and the query strings write them.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quav::base {

// An optional "+" or "-", then one or more decimal digits, within the range of I (as Go's
// strconv.ParseInt(s, 10, bits)); nothing for anything else, white space included.
template <class I>
std::optional<I> ParseDecimal(std::string_view s) {
  static_assert(std::is_integral_v<I> && std::is_signed_v<I>);
  // from_chars takes a "-" but not a "+", and must not see a sign after a "+".
  std::string_view number = s;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || (number.size() != s.size() && number.front() == '-')) return std::nullopt;
  if (number.front() == '-' && number.size() == 1) return std::nullopt;
  I v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v, 10);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

}  // namespace quav::base
