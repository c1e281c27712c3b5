/*
 * Checks the held text in both directions: what Write gives, what Read accepts beyond that, and
 * which texts Read refuses as a whole.
 */
#include "server/pkg/held/held.h"

#include <gtest/gtest.h>

namespace quav::held {
namespace {

TEST(HeldWriteTest, SortedPairsJoinedByCommas) {
  struct Case {
    Marks marks;
    std::string want;
  };
  // The last case fixes the byte order: "B" (0x42) precedes "b" (0x62), and the kind starting with
  // byte 0xC3 follows "z". Each text is also read back, so its marks must survive the round trip.
  const Case cases[] = {
      {{{"chats", 7}, {"agents", 3}}, "agents=3,chats=7"},
      {{}, ""},
      {{{"devices", 0}}, "devices=0"},
      {{{"b", INT64_MAX}, {"B", 1}, {"\xc3\xa9", 2}, {"z", 3}},
       "B=1,b=9223372036854775807,z=3,\xc3\xa9=2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.marks), c.want);
    EXPECT_EQ(Read(c.want), c.marks) << c.want;
  }
}

TEST(HeldReadTest, Reads) {
  struct Case {
    std::string text;
    Marks want;
  };
  const Case cases[] = {
      {"agents=3,chats=7", {{"agents", 3}, {"chats", 7}}},
      {"chats=7,agents=3", {{"agents", 3}, {"chats", 7}}},
      {"", {}},
      {"a=+5", {{"a", 5}}},
      {"a=-0", {{"a", 0}}},
      {"a=007", {{"a", 7}}},
      {"a=9223372036854775807", {{"a", INT64_MAX}}},
      // Only the first "=" splits; the kind is taken as it stands.
      {" a =1", {{" a ", 1}}},
      {"a:b=1", {{"a:b", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text), c.want) << c.text;
}

TEST(HeldReadTest, RefusesTheWholeTextForAnyBadPiece) {
  // "a=1=2" fails because the mark after the first "=" is "1=2", and 9223372036854775808 is one
  // more than an int64_t holds.
  for (std::string_view bad :
       {"a=1,a=2", "a=-1", "a", "=5", "a= 1", "a=1,", ",a=1", "a=1,,b=2", ",", "a=", "a=1 ",
        "a=1=2", "a=+", "a=+-1", "a=1.0", "a=0x1", "a=9223372036854775808", "a=1,b", "b=2,a=-9"}) {
    try {
      Read(bad);
      // This records the failure without throwing, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrHeld)) << bad;
      EXPECT_STREQ(e.what(), "held is kind=mark, joined by commas") << bad;
    }
  }
}

}  // namespace
}  // namespace quav::held
