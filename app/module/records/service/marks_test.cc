// The change marks and their history, and the session-op wake.
#include "app/module/records/service/marks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/records/service/opswake.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests the counters, history and signals of Marks on objects of its own, without a service, and
// the replaced signal of OpsWake. KeysUpTo makes the distinct keys that bring one move to its size
// limit and past it. Expected counters are traced from 0, since each move steps its group by one.
std::vector<std::string> KeysUpTo(int n) {
  std::vector<std::string> keys;
  for (int i = 1; i <= n; ++i) keys.push_back("k" + std::to_string(i));
  return keys;
}

TEST(MarksTest, HistoryTellsKeysUntilItCannot) {
  Marks m;
  EXPECT_EQ(m.snapshot().marks.size(), 12u);
  m.move(Keyed("chats", KeysUpTo(1000)));
  EXPECT_EQ(m.mark("chats"), 1);
  Marks::Since s = m.since("chats", 0, 1);
  EXPECT_FALSE(s.all);
  EXPECT_EQ(s.keys.size(), 1000u);

  // 1001 keys are too many: the group is whole from the new counter on.
  m.move(Keyed("chats", KeysUpTo(1001)));
  EXPECT_TRUE(m.since("chats", 0, 2).all);
  // The span from 1 holds just the oversized move, whose keys were not kept; it raised from to 2,
  // so only a span starting there can be told.
  EXPECT_TRUE(m.since("chats", 1, 2).all);
  EXPECT_FALSE(m.since("chats", 2, 2).all);

  // A whole move: the same.
  m.move(Keyed("inbox", {"i1"}));
  m.move(Whole("inbox"));
  m.move(Keyed("inbox", {"i2", "i3"}));
  // The whole move was step 2 and cleared i1, so a span from 1 crosses it while one from 2 does
  // not.
  EXPECT_TRUE(m.since("inbox", 1, 3).all);
  EXPECT_THAT(m.since("inbox", 2, 3).keys, ElementsAre("i2", "i3"));

  // Keys once, in the order first moved; within the span asked only.
  m.move(Keyed("tree", {"a", "b"}));
  m.move(Keyed("tree", {"b", "c"}));
  m.move(Keyed("tree", {"d"}));
  EXPECT_THAT(m.since("tree", 0, 3).keys, ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(m.since("tree", 1, 2).keys, ElementsAre("b", "c"));
  Marks::Since same = m.since("tree", 2, 2);
  EXPECT_FALSE(same.all);
  EXPECT_THAT(same.keys, IsEmpty());
  EXPECT_TRUE(m.since("tree", 3, 2).all) << "to below from";
  EXPECT_TRUE(m.since("tree", 0, 4).all) << "beyond the counter: a mark of an earlier host";
  // An empty set touches no group, so tree stays at the 3 its three moves gave it.
  m.move({});
  EXPECT_EQ(m.mark("tree"), 3);
}

TEST(MarksTest, TheHistoryKeepsTheLast256Moves) {
  Marks m;
  // One move more than the history holds: m1 is dropped and the lowest tellable counter becomes 1.
  for (int i = 1; i <= 257; ++i) m.move(Keyed("memory", {"m" + std::to_string(i)}));
  EXPECT_EQ(m.mark("memory"), 257);
  Marks::Since s = m.since("memory", 1, 257);
  ASSERT_FALSE(s.all);
  EXPECT_EQ(s.keys.size(), 256u);
  EXPECT_EQ(s.keys.front(), "m2");
  EXPECT_TRUE(m.since("memory", 0, 257).all);
}

TEST(MarksTest, SignalsFireOnMovesAndLiveChanges) {
  Marks m;
  // Taken before the change, since a signal fetched afterwards is the fresh one that has not
  // fired.
  auto first = m.MarksChanged();
  m.setLive(false);
  EXPECT_FALSE(first->Notified()) << "no change";
  m.setLive(true);
  EXPECT_TRUE(first->Notified());
  EXPECT_TRUE(m.snapshot().live);
  auto second = m.MarksChanged();
  EXPECT_FALSE(second->Notified());
  m.move(Whole("flows"));
  EXPECT_TRUE(second->Notified());

  OpsWake ops;
  auto next = ops.next();
  ops.moved();
  EXPECT_TRUE(next->Notified());
  EXPECT_FALSE(ops.next()->Notified());
}

TEST(MarksDeathTest, AGroupOutsideTheTwelveIsAFault) {
  Marks m;
  // The group is called chats; the singular is not in the map, and the lookup ends the process.
  EXPECT_DEATH(m.move(Whole("chat")), "no mark group chat");
}

}  // namespace
}  // namespace quav::records::service
