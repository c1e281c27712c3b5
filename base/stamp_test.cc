#include "base/stamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/time.h"

namespace quav::base {
namespace {

Time FromNanos(int64_t n) { return Time(std::chrono::nanoseconds(n)); }

constexpr int64_t kSec = 1000 * 1000 * 1000;
constexpr int64_t kDay = 86400 * kSec;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(MilliStamps, WritesTheFormattersText) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  // The first and last days a Time holds (years 1677 and 2262) stand for the far ends.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1797306860 * kSec + 123456789, "2026-12-15T03:54:20.123Z"},
      {1797306860 * kSec + 999999999, "2026-12-15T03:54:20.999Z"},  // truncated, not rounded
      {951782400 * kSec, "2000-02-29T00:00:00.000Z"},               // a leap day of a 400th year
      {951868800 * kSec - 1, "2000-02-29T23:59:59.999Z"},
      {1709164800 * kSec + 7 * kSec, "2024-02-29T00:00:07.000Z"},
      {-2203891200LL * kSec, "1900-03-01T00:00:00.000Z"},  // 1900 has no leap day
      {-2203891200LL * kSec - 1, "1900-02-28T23:59:59.999Z"},
      {4107542400LL * kSec, "2100-03-01T00:00:00.000Z"},  // nor has 2100
      {4107542400LL * kSec - kDay, "2100-02-28T00:00:00.000Z"},
      {946684799 * kSec + 999 * 1000 * 1000, "1999-12-31T23:59:59.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},  // before 1970 the fraction counts from the earlier second
      {-kSec - 500 * 1000 * 1000, "1969-12-31T23:59:58.500Z"},
      {-kDay, "1969-12-31T00:00:00.000Z"},
      {-kDay - 1, "1969-12-30T23:59:59.999Z"},
      {-86400LL * 365 * kSec, "1969-01-01T00:00:00.000Z"},
      {kMax, "2262-04-11T23:47:16.854Z"},
      {kMin, "1677-09-21T00:12:43.145Z"},
  };
  MilliStamps stamps;
  for (const Case& c : cases) {
    EXPECT_EQ(stamps(FromNanos(c.ns)), c.text) << c.ns;
    EXPECT_EQ(FormatRFC3339Milli(FromNanos(c.ns)), c.text) << c.ns;
    // A fresh writer, whose date is not yet kept, writes the same.
    EXPECT_EQ(MilliStamps()(FromNanos(c.ns)), c.text) << c.ns;
  }
}

// Sweeps over the whole range of Time, over one day in steps that fall on every millisecond
// digit and about midnight, with one writer each, so that its kept date is used and replaced
// in every order.
TEST(MilliStamps, EqualsTheFormatterOverSweeps) {
  struct Sweep {
    int64_t from;
    int64_t step;
    int count;
  };
  const Sweep sweeps[] = {
      {kMin, kMax / 50000 + 7919, 100000},                // every era, both signs
      {1797206400 * kSec, 999'999'937, 86400},            // a day, all its seconds' fractions
      {-kDay * 3, kDay / 4 + 1, 24},                      // over 1970, quarter days
      {-2 * kSec, 1'000'003, 4000},                       // the millisecond before 0
      {951782400 * kSec - kDay, kDay - 1, 3},             // into and out of a leap day
      {kMax - 1000 * kSec, 1000 * 1000 * 7 + 3, 140000},  // the last seconds a Time holds
  };
  for (const Sweep& s : sweeps) {
    MilliStamps stamps;
    int64_t ns = s.from;
    for (int i = 0;; ++i) {
      ASSERT_EQ(stamps(FromNanos(ns)), FormatRFC3339Milli(FromNanos(ns))) << ns;
      if (i + 1 == s.count) break;  // a step past the last would leave the range
      ns += s.step;
    }
  }
  // Two days in turn: each stamp replaces the kept date.
  MilliStamps stamps;
  for (int64_t i = 0; i < 1000; ++i) {
    const int64_t ns = (i % 2 == 0 ? -kDay : kDay) + i * 86'399'999;
    ASSERT_EQ(stamps(FromNanos(ns)), FormatRFC3339Milli(FromNanos(ns))) << ns;
  }
}

}  // namespace
}  // namespace quav::base
