/*
 * Checks the sequence of pauses a Backoff gives, its failure count and the limits of its
 * arithmetic. The table cases run each sequence under two shares, so doubling, ceiling and scaling
 * are tested together; the single tests then take up hints, Reset, the process factor and pauses
 * near the end of a duration's range. Where the share is 1 the expected values are the unscaled
 * pauses, so a wrong doubling cannot hide behind the factor.
 */
#include "app/internal/backoff/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace quav::backoff {
namespace {

using base::Duration;
using base::kSecond;

// Repeats the truncating multiplication of Scale without its range checks, so it fits only pauses
// whose product stays inside a duration.
Duration Scaled(Duration d, double f) { return Duration(static_cast<int64_t>(d.count() * f)); }

struct SequenceCase {
  const char* name;
  Duration first;
  Duration max;
  std::vector<Duration> unscaled;  // the pauses after consecutive failures
};

class BackoffSequenceTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(BackoffSequenceTest, DoublesUpToTheCeilingScaledByTheShare) {
  const SequenceCase& c = GetParam();
  for (double share : {1.0, 0.75}) {
    Backoff b(c.first, c.max, share);
    // Every Next counts as a failure, so entry i is the pause after i earlier failures: with a
    // first pause of 5 s, entry 5 is 5 s x 32 = 160 s, and entry 6, at 320 s, is cut to 300 s.
    for (size_t i = 0; i < c.unscaled.size(); ++i) {
      EXPECT_EQ(b.Next(), Scaled(c.unscaled[i], share))
          << "failure " << i + 1 << " share " << share;
    }
    EXPECT_EQ(b.Fails(), static_cast<int64_t>(c.unscaled.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, BackoffSequenceTest,
    testing::Values(
        SequenceCase{"OneToThirty",
                     kSecond,
                     30 * kSecond,
                     {1 * kSecond, 2 * kSecond, 4 * kSecond, 8 * kSecond, 16 * kSecond,
                      30 * kSecond, 30 * kSecond, 30 * kSecond}},
        SequenceCase{"FiveToThreeHundred",
                     5 * kSecond,
                     300 * kSecond,
                     {5 * kSecond, 10 * kSecond, 20 * kSecond, 40 * kSecond, 80 * kSecond,
                      160 * kSecond, 300 * kSecond, 300 * kSecond}},
        SequenceCase{"ExactPowerIsTheCeiling",
                     kSecond,
                     4 * kSecond,
                     {1 * kSecond, 2 * kSecond, 4 * kSecond, 4 * kSecond}},
        SequenceCase{"ZeroCeiling",
                     kSecond,
                     Duration::zero(),
                     {Duration::zero(), Duration::zero(), Duration::zero()}},
        SequenceCase{
            "ZeroFirst", Duration::zero(), 30 * kSecond, {Duration::zero(), Duration::zero()}},
        SequenceCase{"NegativeFirst", -kSecond, 30 * kSecond, {Duration::zero(), Duration::zero()}},
        SequenceCase{
            "FirstAboveCeiling", 60 * kSecond, 30 * kSecond, {30 * kSecond, 30 * kSecond}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackoffTest, HintIsReturnedUnchangedAndCounted) {
  Backoff b(kSecond, 30 * kSecond, 0.5);
  EXPECT_EQ(b.Next(), 500 * base::kMillisecond);
  EXPECT_EQ(b.Next(7 * kSecond), 7 * kSecond);  // no scaling, no ceiling
  EXPECT_EQ(b.Fails(), 2);
  EXPECT_EQ(b.Next(), 2 * kSecond);  // 4 s from the higher count, halved
  EXPECT_EQ(b.Next(100 * kSecond), 100 * kSecond);
  // Four failures are counted by now, the two hints among them: 1 s x 16, halved.
  EXPECT_EQ(b.Next(-kSecond), 8 * kSecond);  // a hint that is not positive is no hint
}

TEST(BackoffTest, ResetStartsTheDoublingAgain) {
  Backoff b(kSecond, 30 * kSecond, 1);
  // Without the Reset the next pause would be the 30 s ceiling, since 2^5 s is 32 s.
  for (int i = 0; i < 5; ++i) b.Next();
  b.Reset();
  EXPECT_EQ(b.Fails(), 0);
  EXPECT_EQ(b.Next(), kSecond);
  EXPECT_EQ(b.Next(), 2 * kSecond);
}

TEST(BackoffTest, SharesNotPositiveUseTheProcessFactor) {
  double f = ProcessFactor();
  EXPECT_GE(f, 0.5);
  EXPECT_LT(f, 1.0);
  EXPECT_EQ(ProcessFactor(), f);  // drawn once
  for (double share : {0.0, -1.0}) {
    Backoff b(10 * kSecond, 30 * kSecond, share);
    EXPECT_EQ(b.Next(), Scaled(10 * kSecond, f)) << share;
  }
  // Two loops in one process scale alike.
  Backoff a(kSecond, 30 * kSecond), c(kSecond, 30 * kSecond);
  // Neither has a share, so both scale by the one factor of the process.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a.Next(), c.Next());
}

TEST(BackoffTest, PastThirtyFailuresThePauseIsTheCeiling) {
  Backoff b(base::kNanosecond, Duration::max(), 1);
  // Failure 31 has 30 earlier ones, where doubling stops: the pause jumps from 2^29 ns to the
  // ceiling.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(b.Next(), Duration(int64_t{1} << i)) << i;
  EXPECT_EQ(b.Next(), Duration::max());
}

// A long first pause doubled many times would pass the range of a duration; the ceiling must
// hold instead of a wrapped, zero or negative pause.
TEST(BackoffTest, DoublingNeverOverflowsIntoAShortPause) {
  struct Case {
    Duration first;
    Duration max;
  } cases[] = {
      {base::kHour, Duration::max()},
      {Duration(int64_t{1} << 40), Duration::max()},
      {Duration(int64_t{1} << 40), Duration(int64_t{1} << 62)},
      {Duration::max(), Duration::max()},
  };
  for (const Case& c : cases) {
    Backoff b(c.first, c.max, 1);
    Duration last = Duration::zero();
    // Forty failures also run past the thirtieth. For 2^40 ns under a ceiling of 2^62, 21
    // doublings give 2^61; one more would no longer be below the ceiling, so the ceiling itself is
    // given from there on.
    for (int i = 0; i < 40; ++i) {
      Duration d = b.Next();
      EXPECT_GE(d, last) << "failure " << i + 1 << " first " << c.first.count();
      EXPECT_LE(d, c.max);
      last = d;
    }
    EXPECT_EQ(last, c.max);
  }
}

TEST(BackoffTest, ScalingPastTheRangeGivesTheLongestPause) {
  // Three times the longest duration is past 2^63 ns, which Scale answers with the longest
  // duration instead of converting.
  Backoff b(Duration::max(), Duration::max(), 3);
  EXPECT_EQ(b.Next(), Duration::max());
  EXPECT_EQ(Scale(Duration(1000), 1.5), Duration(1500));
  EXPECT_EQ(Scale(Duration(3), 0.5), Duration(1));  // truncated
}

}  // namespace
}  // namespace quav::backoff
