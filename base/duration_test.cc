/*
 * Checks the duration formatter and both parsers against tables of literal cases, with the failing
 * row named by the value streamed into the assertion. The accepting and refusing tables meet at
 * the ends of the int64_t range, so a limit that moves by one nanosecond fails on one side or the
 * other. A round trip then ties formatter and parser together, and the last table covers the day
 * count and how its rest is handed on.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace quav::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Duration, Format) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // The rows cross each change of unit. "8m0.000000001s" needs all nine fraction digits, "1h0m30s"
  // keeps its zero minutes because hours follow, and kMin has a magnitude that no positive int64_t
  // can hold.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {2200 * kMicrosecond.count(), "2.2ms"},
      {100 * kMillisecond.count(), "100ms"},
      {3300 * kMillisecond.count(), "3.3s"},
      {kMinute.count() + 30500 * kMillisecond.count(), "1m30.5s"},
      {4 * kMinute.count() + 5 * kSecond.count(), "4m5s"},
      {4 * kMinute.count() + 5001 * kMillisecond.count(), "4m5.001s"},
      {5 * kHour.count() + 6 * kMinute.count() + 7001 * kMillisecond.count(), "5h6m7.001s"},
      {8 * kMinute.count() + 1, "8m0.000000001s"},
      {kHour.count() + 30 * kMinute.count(), "1h30m0s"},
      {2 * kHour.count(), "2h0m0s"},
      {kHour.count() + 30 * kSecond.count(), "1h0m30s"},
      {-1500 * kMillisecond.count(), "-1.5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    // The left side is a std::string, so this compares characters, not pointers.
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
  }
}

TEST(Duration, ParseAccepts) {
  const int64_t s = kSecond.count(), ms = kMillisecond.count(), us = kMicrosecond.count();
  const int64_t m = kMinute.count(), h = kHour.count();
  struct Case {
    const char* text;
    int64_t want;
  };
  // Some rows guard precision. 9007199254740993 is 2^53 + 1, which a double can't hold, so whole
  // numbers must stay in integer arithmetic. "0.100000000000000000000h" has more digits than the
  // fraction reader keeps: it stops at 10^18 with a scale of 10^19, still a tenth of an hour.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * s},
      {"1478s", 1478 * s},
      {"-5s", -5 * s},
      {"+5s", 5 * s},
      {"5.0s", 5 * s},
      {"5.6s", 5 * s + 600 * ms},
      {"5.s", 5 * s},
      {".5s", 500 * ms},
      {"1.004s", s + 4 * ms},
      {"100.00100s", 100 * s + ms},
      {"10ns", 10},
      {"11us", 11 * us},
      {"12\u00b5s", 12 * us},
      {"12\u03bcs", 12 * us},
      {"13ms", 13 * ms},
      {"15m", 15 * m},
      {"16h", 16 * h},
      {"3h30m", 3 * h + 30 * m},
      {"10.5s4m", 4 * m + 10 * s + 500 * ms},
      {"-2m3.4s", -(2 * m + 3 * s + 400 * ms)},
      {"1h2m3s4ms5us6ns", h + 2 * m + 3 * s + 4 * ms + 5 * us + 6},
      {"39h9m14.425s", 39 * h + 9 * m + 14 * s + 425 * ms},
      {"0.3333333333333333333h", 20 * m},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", 6 * m},
      {"0.830103483285477580700h", 49 * m + 48 * s + 372539827},
  };
  for (const Case& c : cases) {
    std::optional<Duration> got = ParseDuration(c.text);
    // Ends the test at the first refused row, since reading the count of an empty optional below
    // would be undefined.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->count(), c.want) << c.text;
  }
}

TEST(Duration, ParseRefuses) {
  // The number rows fail at different checks: twenty nines while the digits are read, "2562048h"
  // before the multiplication by the unit, and "9223372036854ms775us808ns" at the end, where the
  // sum is exactly 2^63 without a minus sign. "1d" is refused because days belong to the other
  // parser.
  const char* cases[] = {
      "",
      "1",
      "00",
      "-",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1x",
      "1d",
      "--1s",
      "+-1s",
      "1h-1m",
      "1s ",
      " 1s",
      "\x85\x85",
      // The byte ff followed by the letters ff: two literals, since \x would take all four digits.
      ("\xff"
       "ff"),
      "\uFFFD",
      "9223372036854775808ns",
      "9223372036854775.808us",
      "9223372036854ms775us808ns",
      "-9223372036854775809ns",
      "2562048h",
      "99999999999999999999ns",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseDuration(c).has_value()) << c;
  }
}

TEST(Duration, FormatReadsBack) {
  // 86400LL * 1000000000 + 7 becomes "24h0m0.000000007s", so the last nanosecond has to survive
  // the fraction's trip through a double. kMin checks that the sign is applied after the magnitude
  // is read.
  const int64_t values[] = {
      1,    999, 1001, 123456789, 1000000001, 86400LL * 1000000000 + 7, -36 * kHour.count(),
      kMax, kMin};
  for (int64_t v : values) {
    std::optional<Duration> back = ParseDuration(FormatDuration(Duration(v)));
    ASSERT_TRUE(back.has_value()) << v;
    EXPECT_EQ(back->count(), v);
  }
}

TEST(Duration, WithDays) {
  const int64_t h = kHour.count(), day = 24 * h;
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // A rest follows ParseDuration's rules: "1d0" passes, "1d1" lacks a unit and "1d1d" has an
  // unknown one. 100000 days leave room for about 162047 hours more, so 23h fits and 2562047h does
  // not, while -2562047h gives a valid negative total. The twenty nines are refused at the sixth
  // digit, before days could overflow.
  const Case cases[] = {
      {"30d", 30 * day},
      {"0d", 0},
      {"007d", 7 * day},
      {"1d12h", 36 * h},
      {"1d-1h", 23 * h},
      {"1d+1h", 25 * h},
      {"1d0", day},
      {"100000d", 100000 * day},
      {"100000d23h", 100000 * day + 23 * h},
      {"90s", 90 * kSecond.count()},  // no day part: the usual grammar
      {"-90s", -90 * kSecond.count()},
      {"-1d", std::nullopt},
      {"+1d", std::nullopt},
      {"100001d", std::nullopt},
      {"99999999999999999999d", std::nullopt},
      {"d", std::nullopt},
      {"d1h", std::nullopt},
      {"1.5d", std::nullopt},
      {"1dx", std::nullopt},
      {"1d1", std::nullopt},
      {"1d1d", std::nullopt},
      {"1d ", std::nullopt},
      // 100000 days plus the rest of the range runs past int64.
      {"100000d2562047h", std::nullopt},
      {"100000d-2562047h", 100000 * day - 2562047 * h},
  };
  for (const Case& c : cases) {
    std::optional<Duration> got = ParseDurationWithDays(c.text);
    // Rows with no wanted value must be refused; they skip the comparison, which would read an
    // empty optional.
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->count(), *c.want) << c.text;
  }
}

}  // namespace
}  // namespace quav::base
