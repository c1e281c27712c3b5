/*
 * Checks RFC 3339 formatting, parsing and the millisecond conversions against fixed tables of
 * nanosecond counts and texts. FromNanos and Nanos turn table integers into times and back, so
 * expected values are plain numbers and can sit at the very limits of int64_t. The tests share
 * constants but no mutable state, so their order does not matter.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace quav::base {
namespace {

Time FromNanos(int64_t n) { return Time(std::chrono::nanoseconds(n)); }
int64_t Nanos(Time t) { return t.time_since_epoch().count(); }

// 64-bit, so that kSample * kSec, about 1.8e18, does not overflow.
constexpr int64_t kSec = 1000 * 1000 * 1000;
// 2026-12-15T03:54:20Z
constexpr int64_t kSample = 1797306860;

TEST(Time, Format) {
  struct Case {
    int64_t ns;
    const char* milli;
    const char* whole;
  };
  // The minimum is -9223372036854775808 ns: it floors to second -9223372037 with 145224192 ns left
  // over, hence .145 and not .854.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {kSample * kSec + 123456789, "2026-12-15T03:54:20.123Z", "2026-12-15T03:54:20Z"},
      {kSample * kSec + 999999999, "2026-12-15T03:54:20.999Z", "2026-12-15T03:54:20Z"},
      {951782400 * kSec, "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00Z"},
      // Before 1970 the fraction still counts forward from the earlier second.
      {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {-kSec - 500 * 1000 * 1000, "1969-12-31T23:59:58.500Z", "1969-12-31T23:59:58Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854Z", "2262-04-11T23:47:16Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145Z", "1677-09-21T00:12:43Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Milli(FromNanos(c.ns)), c.milli) << c.ns;
    EXPECT_EQ(FormatRFC3339(FromNanos(c.ns)), c.whole) << c.ns;
  }
}

TEST(Time, ParseAccepts) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // An offset is subtracted to reach UTC: 22:24:20-05:30 is 03:54:20 on the next day. Short
  // fractions are padded to nine digits, so .5 is 500000000 ns. The last row would overflow if its
  // floored seconds, -9223372037, were multiplied as they are.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-15T03:54:20Z", kSample * kSec},
      {"2026-12-15t03:54:20z", kSample * kSec},
      {"2026-12-15T03:54:20.123Z", kSample * kSec + 123000000},
      {"2026-12-15T03:54:20.5Z", kSample * kSec + 500000000},
      {"2026-12-15T03:54:20.123456789Z", kSample * kSec + 123456789},
      {"2026-12-15T03:54:20.000000001Z", kSample * kSec + 1},
      {"2026-12-15T04:54:20+01:00", kSample * kSec},
      {"2026-12-14T22:24:20-05:30", kSample * kSec},
      {"2026-12-15T03:54:20+00:00", kSample * kSec},
      {"2026-12-15T03:54:20-00:00", kSample * kSec},
      {"2026-12-15T03:54:20.25+23:59", (kSample - 23 * 3600 - 59 * 60) * kSec + 250000000},
      {"2000-02-29T00:00:00Z", 951782400 * kSec},
      {"1969-12-31T23:59:59.999Z", -1000000},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    std::optional<Time> got = ParseRFC3339(c.text);
    // Leaves the test at a refused text, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(Nanos(*got), c.ns) << c.text;
  }
}

TEST(Time, ParseRefuses) {
  // Second 60 is refused, so a leap second does not parse; ten fraction digits are refused even
  // when the last is 0. The rows for 1677 and 2262 lie 1 ns past the limits accepted above.
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T03:54:20",
      "2026-12-15 03:54:20Z",
      "2026/12/15T03:54:20Z",
      "26-12-15T03:54:20Z",
      "+2026-12-15T03:54:20Z",
      "2026-12-15T3:54:20Z",
      "2026-00-15T03:54:20Z",
      "2026-13-15T03:54:20Z",
      "2026-12-00T03:54:20Z",
      "2026-12-32T03:54:20Z",
      "2026-04-31T03:54:20Z",
      "2026-02-29T03:54:20Z",
      "1900-02-29T03:54:20Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-15T23:59:60Z",
      "2026-12-15T03:54:20.Z",
      "2026-12-15T03:54:20,5Z",
      "2026-12-15T03:54:20.1234567890Z",
      "2026-12-15T03:54:20+24:00",
      "2026-12-15T03:54:20+01:60",
      "2026-12-15T03:54:20+0100",
      "2026-12-15T03:54:20+01",
      "2026-12-15T03:54:20+01:00:00",
      "2026-12-15T03:54:20 +01:00",
      "2026-12-15T03:54:20Z ",
      "2026-12-15T03:54:20ZZ",
      "2026-12-15T03:54:20UTC",
      // Outside what 64-bit nanoseconds hold.
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseRFC3339(c).has_value()) << c;
  }
}

TEST(Time, OffsetsMoveTheDate) {
  // One hour back from 00:30 crosses into the previous year; the second text moves 1 h 30 min
  // forward into a leap day.
  std::optional<Time> t = ParseRFC3339("2026-01-01T00:30:00+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2025-12-31T23:30:00Z");
  t = ParseRFC3339("2024-02-28T23:00:00-01:30");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2024-02-29T00:30:00Z");
}

TEST(Time, UnixMilli) {
  struct Case {
    int64_t ns;
    int64_t ms;
  };
  // Rounding goes towards minus infinity: -1000001 ns gives -2, where plain division gives -1.
  const Case cases[] = {
      {0, 0}, {1500 * 1000 * 1000, 1500}, {999999, 0}, {-1, -1}, {-1000000, -1}, {-1000001, -2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnixMilli(FromNanos(c.ns)), c.ms) << c.ns;
  }
  EXPECT_EQ(FormatRFC3339Milli(FromUnixMilli(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatRFC3339Milli(FromUnixMilli(kSample * 1000 + 7)), "2026-12-15T03:54:20.007Z");
  EXPECT_EQ(UnixMilli(FromUnixMilli(kSample * 1000 + 7)), kSample * 1000 + 7);
}

TEST(Time, FormattedTextReadsBack) {
  // A whole number of milliseconds: the format drops finer digits, and a time that had them would
  // read back earlier.
  Time t = FromNanos(kSample * kSec + 42 * 1000 * 1000);
  std::optional<Time> back = ParseRFC3339(FormatRFC3339Milli(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST(Time, NowIsTheSystemClock) {
  // The bounds hold as long as the system clock is not set back between the three reads.
  auto before = Clock::now();
  Time now = Now();
  auto after = Clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace quav::base
