/*
 * Checks how channel files are read, judged, applied to an install and edited, by comparing the
 * exact rendered text and failure messages. Files go in as JSON text through ReadChannels, and the
 * resulting Channels is then asked for its String, its Taken check or one Channel's Target. The
 * Apply test is a chain: each step edits the bytes that an earlier step produced, so a change to
 * one step shifts the serials and versions expected after it. The wording of failures is part of
 * what is pinned here.
 */
#include "app/internal/release/channel.h"

#include <gtest/gtest.h>

#include "base/error_testing.h"
#include "base/time.h"

namespace quav::release {
namespace {

// The text in extra lands right after the serial, so it must bring its own leading comma, as in
// `,"expires":"..."`; channels must be a whole JSON object.
std::string File(const std::string& channels, const std::string& extra = "") {
  return R"({"format":1,"serial":3)" + extra + R"(,"channels":)" + channels + "}";
}

TEST(ChannelTest, ReadsAndRefuses) {
  // The input carries "Expires" with a capital and two unknown members, "unknown" at the top and
  // "later" inside the channel. The read must match the name regardless of case and pass over the
  // strangers.
  Channels c = ReadChannels(
      File(R"({"stable":{"version":"v1.4.0","previous":"v1.3.0","rollout":20,"paused":true,)"
           R"("min_version":"v1.2.0","later":1}})",
           R"(,"Expires":"2026-12-31T00:00:00Z","unknown":[1])"));
  EXPECT_EQ(c.Serial, 3);
  ASSERT_TRUE(c.Expires);
  EXPECT_EQ(base::FormatRFC3339(*c.Expires), "2026-12-31T00:00:00Z");
  const Channel& s = c.ByName.at("stable");
  EXPECT_EQ(s.Previous, "v1.3.0");
  EXPECT_TRUE(s.Paused);
  EXPECT_EQ(c.String(),
            "serial 3, expires 2026-12-31T00:00:00Z; stable: v1.4.0 to 20% (the rest v1.3.0), "
            "paused, oldest v1.2.0");

  // The inputs differ from a readable file in one rule at a time, so the message shows which check
  // fired. Both edges of the rollout range are crossed, with 101 and -1, and a previous release
  // equal to the version is refused just like a newer one.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"format":2,"serial":1,"channels":{}})",
       "release: a channel file of format 2; this quav reads format 1"},
      {R"({"format":1,"serial":0,"channels":{}})", "release: the channel file's serial 0"},
      {File(R"({"s":{"version":"1.4.0","rollout":100}})"),
       R"(release: channel s: its version "1.4.0" is not a version)"},
      {File(R"({"s":{"version":"v1.4.0","rollout":101}})"),
       "release: channel s: its rollout 101 is not 0 to 100"},
      {File(R"({"s":{"version":"v1.4.0","previous":"v1.3.0","rollout":-1}})"),
       "release: channel s: its rollout -1 is not 0 to 100"},
      {File(R"({"s":{"version":"v1.4.0","rollout":50}})"),
       "release: channel s: a rollout below 100 needs a previous release"},
      {File(R"({"s":{"version":"v1.4.0","previous":"v1.4.0","rollout":50}})"),
       R"(release: channel s: its previous "v1.4.0" is not a release before v1.4.0)"},
      {File(R"({"s":{"version":"v1.4.0","previous":"v1.5.0","rollout":50}})"),
       R"(release: channel s: its previous "v1.5.0" is not a release before v1.4.0)"},
      {File(R"({"s":{"version":"v1.4.0","rollout":100,"min_version":"v1.5.0"}})"),
       R"(release: channel s: its oldest version "v1.5.0" is not one of v1.4.0 or before)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::FailureText([&] { ReadChannels(c.text); }), c.want);
  }
  // Only the start is compared, which leaves the description of the broken JSON free to vary.
  EXPECT_TRUE(
      base::FailureText([&] { ReadChannels("{"); }).starts_with("release: the channel file: "));
}

TEST(ChannelTest, Taken) {
  Channels c = ReadChannels(File("{}", R"(,"expires":"2026-12-31T00:00:00Z")"));
  base::Time before = *base::ParseRFC3339("2026-12-30T00:00:00Z");
  base::Time after = *base::ParseRFC3339("2027-01-01T00:00:00Z");
  // The file holds serial 3. Having accepted 3 or 2 before is fine, so reading the same file again
  // passes; having accepted 4 means this one is a step back.
  c.Taken(3, before);
  c.Taken(2, before);
  EXPECT_EQ(base::FailureText([&] { c.Taken(4, before); }),
            "release: the channel file's serial 3 is older than 4, taken before");
  EXPECT_EQ(base::FailureText([&] { c.Taken(3, after); }),
            "release: the channel file expired at 2026-12-31T00:00:00Z");
}

TEST(ChannelTest, Target) {
  // At 20 percent the buckets 0 to 19 get the new release: bucket 19 moves to v1.4.0, while bucket
  // 20 already runs the previous release and gets nothing.
  Channel ch{.Version = "v1.4.0", .Previous = "v1.3.0", .Rollout = 20};
  Channel paused = ch;
  paused.Paused = true;
  Channel oldest = paused;
  // v1.3.0 lies below this minimum, so it must move to v1.4.0 even though the channel is paused
  // and bucket 99 is outside the rollout.
  oldest.MinVersion = "v1.3.5";
  struct Case {
    const Channel* ch;
    const char* current;
    int bucket;
    // An install older than the previous release is brought up to that one when its bucket is
    // outside the rollout or the channel is paused. "v1.4.0+other" counts as v1.4.0 already, so no
    // move is wanted.
    const char* want;  // nullptr: none
  } cases[] = {
      {&ch, "v1.3.0", 19, "v1.4.0"},        {&ch, "v1.3.0", 20, nullptr},
      {&ch, "v1.2.0", 50, "v1.3.0"},        {&ch, "v1.5.0", 50, "v1.4.0"},
      {&ch, "not a version", 99, "v1.4.0"}, {&ch, "v1.4.0+other", 0, nullptr},
      {&paused, "v1.3.0", 0, nullptr},      {&paused, "v1.2.0", 0, "v1.3.0"},
      {&oldest, "v1.3.0", 99, "v1.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " " + std::to_string(c.bucket));
    std::optional<std::string> got = c.ch->Target(c.current, c.bucket);
    if (c.want == nullptr) {
      // The streamed value is evaluated only when the expectation fails, which is when got holds
      // something to dereference.
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("none"), c.want);
    }
  }
}

TEST(ChannelTest, RolloutBucket) {
  // The bucket is fixed by the id and spreads installs over 0 to 99.
  EXPECT_EQ(RolloutBucket("0123456789abcdef0123456789abcdef"),
            RolloutBucket("0123456789abcdef0123456789abcdef"));
  // With 2000 ids over 100 buckets, about 20 fall in each, so an empty bucket points to a skewed
  // spread rather than chance.
  int seen[100] = {};
  for (int i = 0; i < 2000; ++i) {
    int b = RolloutBucket(std::to_string(i));
    // These two are ASSERTs because b indexes seen right after; a value out of range has to end
    // the test first.
    ASSERT_GE(b, 0);
    ASSERT_LT(b, 100);
    ++seen[b];
  }
  for (int b = 0; b < 100; ++b) EXPECT_GT(seen[b], 0) << b;
}

TEST(ChannelTest, Apply) {
  // The half second shows that expiry times are written in whole seconds: 36 hours later reads
  // 2026-06-02T22:00:00Z.
  base::Time now = *base::ParseRFC3339("2026-06-01T10:00:00.5Z");
  // Empty bytes begin a new file at serial 1, and the first release goes to 100 percent because
  // there is no earlier one for the rest to stay on.
  SetChannel first{.Version = "v1.0.0"};
  SetChannel::Applied a = first.Apply("", "stable", now);
  EXPECT_EQ(a.bytes,
            "{\n \"format\": 1,\n \"serial\": 1,\n \"channels\": {\n  \"stable\": {\n"
            "   \"version\": \"v1.0.0\",\n   \"rollout\": 100\n  }\n }\n}\n");
  // A newer version given without a rollout starts at 0 percent, and the release it replaces
  // becomes the previous one.
  SetChannel::Applied b = SetChannel{.Version = "v1.1.0"}.Apply(a.bytes, "stable", now);
  EXPECT_EQ(b.channels.Serial, 2);
  EXPECT_EQ(b.channels.String(), "serial 2; stable: v1.1.0 to 0% (the rest v1.0.0)");
  // No version is given here, so v1.1.0 stays and only its rollout and the expiry change. Previous
  // is kept even though String leaves it out at 100 percent.
  SetChannel::Applied c =
      SetChannel{.Rollout = 100, .Expires = 36 * base::kHour}.Apply(b.bytes, "stable", now);
  EXPECT_EQ(c.channels.String(), "serial 3, expires 2026-06-02T22:00:00Z; stable: v1.1.0");
  EXPECT_EQ(c.channels.ByName.at("stable").Previous, "v1.0.0");
  EXPECT_EQ(ReadChannels(c.bytes).String(), c.channels.String());
  // A negative duration clears the expiry.
  SetChannel::Applied d = SetChannel{.Expires = -base::kSecond}.Apply(c.bytes, "stable", now);
  EXPECT_FALSE(d.channels.Expires);

  // A step back drops an oldest version newer than the release it goes back to.
  SetChannel::Applied e = SetChannel{.MinVersion = "v1.1.0"}.Apply(d.bytes, "stable", now);
  // Keeping the minimum v1.1.0 would give a file that ReadChannels refuses, since a minimum may
  // not be newer than the release.
  SetChannel::Applied f = SetChannel{.Version = "v1.0.0"}.Apply(e.bytes, "stable", now);
  const Channel& back = f.channels.ByName.at("stable");
  EXPECT_EQ(back.Version, "v1.0.0");
  EXPECT_EQ(back.Rollout, 100);
  EXPECT_EQ(back.Previous, "");
  EXPECT_EQ(back.MinVersion, "");

  EXPECT_EQ(base::FailureText([&] { first.Apply("", "beta test", now); }),
            R"(release: "beta test" is not a channel's name)");
  EXPECT_EQ(base::FailureText([&] { first.Apply("", "a/b", now); }),
            R"(release: "a/b" is not a channel's name)");
  EXPECT_EQ(base::FailureText([&] { SetChannel{}.Apply("", "beta", now); }),
            "release: channel beta has no release yet: give one");
  EXPECT_EQ(base::FailureText([&] { SetChannel{.Version = "latest"}.Apply("", "beta", now); }),
            R"(release: "latest" is not a version)");
  // The bytes of the first step hold a single release with no previous one, so half a rollout has
  // nothing for the other half.
  EXPECT_EQ(base::FailureText([&] { SetChannel{.Rollout = 50}.Apply(a.bytes, "stable", now); }),
            "release: channel stable: a rollout below 100 needs a previous release");
}

}  // namespace
}  // namespace quav::release
