// The follower of Kimi's event log on a run: the log found, read as it grows, cut short and
// replaced, and its turns paired with the run's or taken as turns of Kimi's own.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/kimi/follow_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using ::testing::ElementsAre;
using testing::Kinds;
using testing::LogRig;
using testing::Next;
using testing::Until;

TEST(FollowTest, OnlyWhatKimiAppendsAfterTheStartIsRead) {
  LogRig rig;
  std::string old;
  for (int i = 0; i < 1000; ++i) {
    old += R"({"type":"agent.message.appended","message":{"message":{"role":"assistant",)"
           R"("content":[{"type":"text","text":"old"}]}}})"
           "\n";
  }
  rig.WriteLog(R"({"type":"agent.turn.started","turnId":1})"
               "\n" +
               old);
  rig.Ready();
  EXPECT_TRUE(rig.Following());

  rig.Append(R"({"type":"agent.turn.started","turnId":2})");
  rig.Append(R"({"type":"agent.message.appended","message":{"message":{"role":"assistant",)"
             R"("content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}}})");
  rig.Tick();
  std::vector<Observation> os = Next(rig.obs, 2);
  EXPECT_EQ(os[0].Kind, KindTurnOpened);
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[0].Source, SourceAgent);
  EXPECT_EQ(os[1].Kind, KindMessage);
  EXPECT_EQ(os[1].MessageID, "t1/l1");
  EXPECT_EQ(os[1].Text, "one\n\ntwo");
  EXPECT_TRUE(os[1].Final);

  // A line split over two passes is read once, whole.
  rig.Append(R"({"type":"agent.turn.ended",)", /*newline=*/false);
  rig.Tick();
  rig.ExpectNothingMore();
  rig.Append(R"("turnId":2,"outcome":"failed"})");
  rig.Tick();
  os = Until(rig.obs, KindReady);
  ASSERT_GE(os.size(), 2u);
  EXPECT_EQ(os[os.size() - 2].Kind, KindTurnFailed);
  EXPECT_EQ(os[os.size() - 2].Error, "kimi: a turn of Kimi's own failed");
  EXPECT_EQ(os[os.size() - 2].End, EndOther);
  rig.ExpectNothingMore();
}

TEST(FollowTest, ALogThatAppearsLaterIsReadWholeAndOneCutShortOrReplacedAgain) {
  LogRig rig;
  rig.Ready();
  EXPECT_FALSE(rig.Following());
  // The search backs off: a pass of the poll does not look.
  rig.WriteLog(R"({"type":"goal.create","objective":"ship it","status":"active"})"
               "\n");
  rig.Tick();
  rig.ExpectNothingMore();
  rig.Search();
  Observation goal = Next(rig.obs);
  EXPECT_EQ(goal.Kind, KindGoal);
  ASSERT_TRUE(goal.Goal);
  EXPECT_EQ(goal.Goal->Objective, "ship it");
  EXPECT_TRUE(rig.Following());

  // Cut short and written anew.
  ASSERT_EQ(::truncate(rig.log.c_str(), 0), 0);
  rig.Append(R"({"type":"goal.update","status":"paused"})");
  rig.Tick();
  goal = Next(rig.obs);
  ASSERT_TRUE(goal.Goal);
  EXPECT_EQ(goal.Goal->Status, "paused");

  // Replaced by another file: the old one's last line, then the new one from its start.
  rig.Append(R"({"type":"goal.update","status":"active"})");
  std::string fresh = rig.log + ".tmp";
  std::ofstream(fresh) << R"({"type":"goal.update","status":"complete"})"
                       << "\n";
  ASSERT_EQ(::rename(fresh.c_str(), rig.log.c_str()), 0);
  rig.Tick();
  std::vector<Observation> os = Next(rig.obs, 2);
  ASSERT_TRUE(os[0].Goal && os[1].Goal);
  EXPECT_EQ(os[0].Goal->Status, "active");
  EXPECT_EQ(os[1].Goal->Status, "complete");
  // A goal cleared once complete is not reported.
  rig.Append(R"({"type":"goal.clear"})");
  rig.Tick();
  rig.ExpectNothingMore();
}

TEST(FollowTest, TwoLogsOfTheSessionAreNotFollowed) {
  LogRig rig;
  rig.WriteLog("");
  rig.WriteLog("", "other-folder");
  rig.Ready();
  EXPECT_FALSE(rig.Following());
  rig.Search();
  EXPECT_FALSE(rig.Following());
}

TEST(FollowTest, APromptIsPairedByItsTextsAndItsEndIsTheLogs) {
  LogRig rig;
  rig.WriteLog("");
  rig.Ready();
  Json first = rig.Prompt("fix the\nbug");
  // The prompt Kimi answers at once without a word: its end comes from the log.
  rig.peer->Reply(first, Json{{"stopReason", "end_turn"}});
  rig.Append(R"({"type":"turn.prompt","turnId":7,"origin":{"kind":"user"},)"
             R"("input":[{"text":"fix  the bug"}]})");
  rig.Append(R"({"type":"agent.message.appended","message":{"message":{"role":"assistant",)"
             R"("content":[{"type":"text","text":"done"}]}}})");
  rig.Append(R"({"type":"turn.ended","turnId":7,"reason":"failed",)"
             R"("error":{"code":"rate_limit","message":"slow down"}})");
  // The reply was taken before the log is read: the turn waits for the log's end (a timer of
  // the log wait besides the follower).
  ASSERT_TRUE(rig.Settles([&] { return rig.run->active && rig.run->active->fromLog; }));
  rig.clock.AwaitSleepers(2);
  rig.clock.Advance(kDefaultPoll);
  std::vector<Observation> os = Until(rig.obs, KindReady);
  ASSERT_GE(os.size(), 3u);
  EXPECT_EQ(os[0].Kind, KindMessage);
  EXPECT_EQ(os[0].MessageID, "t1/l1");
  const Observation& end = os[os.size() - 2];
  EXPECT_EQ(end.Kind, KindTurnFailed);
  EXPECT_EQ(end.TurnID, "t1");
  EXPECT_EQ(end.End, EndLimited);
  EXPECT_EQ(end.Error, "kimi: [rate_limit] slow down");
}

TEST(FollowTest, AGoalContinuationIsATurnOfItsOwn) {
  LogRig rig;
  rig.WriteLog("");
  rig.Ready();
  rig.Append(R"({"type":"turn.prompt","turnId":3,"origin":{"kind":"system_trigger",)"
             R"("name":"goal_continuation"},"input":[{"text":"keep going"}]})");
  rig.Append(R"({"type":"agent.turn.started","turnId":3})");
  rig.Append(R"({"type":"agent.message.appended","message":{"message":{"role":"assistant",)"
             R"("content":[{"type":"text","text":"going"}]}}})");
  rig.Tick();
  std::vector<Observation> os = Next(rig.obs, 2);
  EXPECT_EQ(os[0].Kind, KindTurnOpened);
  EXPECT_EQ(os[0].Source, SourceGoal);
  EXPECT_EQ(os[1].Text, "going");
  // Kimi's own turn takes no prompt of the person's meanwhile.
  Input in;
  in.Text = "hi";
  EXPECT_THROW(rig.run->Submit(base::Context(), in), base::Error);
  rig.Append(R"({"type":"agent.turn.ended","turnId":3})");
  rig.Tick();
  rig.ExpectNothingMore();  // a prompted turn ends with its turn.ended
  rig.Append(R"({"type":"turn.ended","turnId":3,"reason":"done"})");
  rig.Tick();
  os = Until(rig.obs, KindReady);
  ASSERT_EQ(os.size(), 2u);
  EXPECT_EQ(os[0].End, EndCompleted);
  // Messages taken from the log are final already, and not sent again at the end.
  EXPECT_EQ(Kinds(os), (std::vector<ObservationKind>{KindTurnEnded, KindReady}));
}

TEST(FollowTest, CloseEndsTheFollower) {
  LogRig rig;
  rig.WriteLog("");
  rig.Ready();
  rig.run->Close();
  // Nothing of the run is left to wait on the clock.
  EXPECT_EQ(rig.clock.Sleepers(), 0);
}

}  // namespace
}  // namespace quav::session::harness::kimi
