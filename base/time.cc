#include "base/time.h"

#include <limits>

namespace quav::base {
namespace {

constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;
constexpr int64_t kSecondsPerDay = 86400;

// Integer division rounding towards minus infinity, so that times before 1970 fall in the
// second (and day) they belong to.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

std::string Format(Time t, bool milli) {
  // Split in integers first: the chrono conversions of the extreme times would overflow.
  int64_t n = t.time_since_epoch().count();
  int64_t secs = FloorDiv(n, kNanosPerSecond);
  int64_t nanos = n % kNanosPerSecond;
  if (nanos < 0) nanos += kNanosPerSecond;
  int64_t days = FloorDiv(secs, kSecondsPerDay);
  int64_t sod = secs - days * kSecondsPerDay;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  // Digits written in place: listings format several times a row, and a formatter's parse of
  // its pattern cost more than the rest of a row's packing. A Time's years have four digits.
  char buf[] = "0000-00-00T00:00:00.000Z";
  auto put = [&buf](size_t at, int64_t v, size_t width) {
    for (size_t i = width; i-- > 0; v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, int{ymd.year()}, 4);
  put(5, unsigned{ymd.month()}, 2);
  put(8, unsigned{ymd.day()}, 2);
  put(11, sod / 3600, 2);
  put(14, sod / 60 % 60, 2);
  put(17, sod % 60, 2);
  if (!milli) {
    buf[19] = 'Z';
    return std::string(buf, 20);
  }
  put(20, nanos / (1000 * 1000), 3);
  return std::string(buf, sizeof buf - 1);
}

// The number in s[at, at+len) when it is all digits and within [lo, hi].
bool Number(std::string_view s, size_t at, size_t len, int lo, int hi, int& out) {
  int v = 0;
  for (size_t i = at; i < at + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Milli(Time t) { return Format(t, true); }

std::string FormatRFC3339(Time t) { return Format(t, false); }

std::optional<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05 then the zone at least.
  if (s.size() < 20) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!Number(s, 0, 4, 0, 9999, year) || s[4] != '-' || !Number(s, 5, 2, 1, 12, month) ||
      s[7] != '-' || !Number(s, 8, 2, 1, 31, day) || (s[10] != 'T' && s[10] != 't') ||
      !Number(s, 11, 2, 0, 23, hour) || s[13] != ':' || !Number(s, 14, 2, 0, 59, minute) ||
      s[16] != ':' || !Number(s, 17, 2, 0, 59, second)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year{year},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;  // 31 April, 29 February of a common year
  s.remove_prefix(19);

  int64_t nanos = 0;
  if (!s.empty() && s[0] == '.') {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    size_t digits = n - 1;
    if (digits == 0 || digits > 9) return std::nullopt;
    for (size_t i = 1; i < n; ++i) nanos = nanos * 10 + (s[i] - '0');
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (s == "Z" || s == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || !Number(s, 1, 2, 0, 23, oh) ||
        s[3] != ':' || !Number(s, 4, 2, 0, 59, om)) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  // Only about 1678 to 2261 fits in 64 bits of nanoseconds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (secs > kMax / kNanosPerSecond || secs < -(kMax / kNanosPerSecond) - 1) return std::nullopt;
  if (secs == kMax / kNanosPerSecond && nanos > kMax % kNanosPerSecond) return std::nullopt;
  int64_t n;
  if (secs >= 0) {
    n = secs * kNanosPerSecond + nanos;
  } else {
    // (secs + 1) s and a negative rest, so that the product itself stays in range.
    if (secs == -(kMax / kNanosPerSecond) - 1 &&
        nanos < kNanosPerSecond - kMax % kNanosPerSecond - 1)
      return std::nullopt;
    n = (secs + 1) * kNanosPerSecond + (nanos - kNanosPerSecond);
  }
  return Time(std::chrono::nanoseconds(n));
}

int64_t UnixMilli(Time t) { return FloorDiv(t.time_since_epoch().count(), 1000 * 1000); }

Time FromUnixMilli(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

}  // namespace quav::base
