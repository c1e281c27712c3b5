// Durations and their text, exactly as the wire and the settings write them (1h30m0s, 250ms, µs).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quav::base {

// A signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000 * 1000};
inline constexpr Duration kSecond{1000 * 1000 * 1000};
inline constexpr Duration kMinute{60LL * 1000 * 1000 * 1000};
inline constexpr Duration kHour{3600LL * 1000 * 1000 * 1000};

// The usual text form: "0s"; below a second the largest of "ms", "µs" (U+00B5) and "ns" it
// reaches, with a fraction and no trailing zeros ("1.5ms"); from a second on hours, minutes and
// seconds ("1h30m0s", "1m30.5s", "2h0m0s"); a negative duration begins with "-".
std::string FormatDuration(Duration d);

// Reads the usual grammar: an optional sign, then one or more terms, each a decimal number
// (digits with an optional fraction, either side of the point may be empty but not both) and a
// unit: "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h". "0" alone needs no unit.
// Answers nothing for any malformed text or a value beyond the signed 64-bit nanosecond range.
std::optional<Duration> ParseDuration(std::string_view text);

// The settings grammar: ParseDuration, plus a leading day count. When the text holds a "d" after
// its first character, the part before the first "d" is a whole number of days from 0 to 100000
// (no sign), and the rest, when there is any, is read by ParseDuration (it may carry its own
// sign: "1d-1h" is 23 hours). The sum must stay within range.
std::optional<Duration> ParseDurationWithDays(std::string_view text);

}  // namespace quav::base
