// RFC 3339 times in UTC, as the wire and the files write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quav::base {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// "2026-12-15T03:54:20.123Z": UTC, exactly three fraction digits (truncated, not rounded).
std::string FormatRFC3339Milli(Time t);

// "2026-12-15T03:54:20Z": UTC, whole seconds.
std::string FormatRFC3339(Time t);

// Reads an RFC 3339 time: date, "T" (or "t"), time with an optional fraction of up to nine
// digits, and "Z" (or "z") or a numeric offset "+hh:mm"/"-hh:mm". Nothing for anything else,
// and nothing for a time that Time cannot hold (before 1677-09-21 or after 2262-04-11).
std::optional<Time> ParseRFC3339(std::string_view text);

// Milliseconds since 1970-01-01 UTC, the form the stores keep.
int64_t UnixMilli(Time t);
Time FromUnixMilli(int64_t ms);

// The current time with nanosecond resolution.
Time Now();

}  // namespace quav::base
