// Sub-agent threads: registration, their status as their turns and activity items tell it, the
// background count, and what is left when their host turn is forgotten.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Ev;
using testing::Peer;
using testing::StartedRun;

class ChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override { turn = testing::OpenTurn(*run, obs, "c1"); }
  // What the router does with a notification of another thread: registration, then routing.
  bool Notice(const std::string& method, std::string_view params) {
    std::lock_guard lock(run->mu);
    Event e = Ev(params);
    run->registerChildLocked(e);
    return run->routeChildLocked(method, e);
  }
  // A subAgentActivity item of the main thread's turn.
  void Activity(std::string_view fields) {
    std::lock_guard lock(run->mu);
    run->itemLocked(
        turn, true,
        Ev(R"({"threadId":"thr-main","turnId":"c1","item":{"type":"subAgentActivity",)" +
           std::string(fields) + "}}"));
  }
  harness::Subagent NextAgent(const std::string& turn_id = "t1") {
    Observation o = testing::Next(obs);
    EXPECT_EQ(o.Kind, KindSubagent) << KindName(o.Kind);
    EXPECT_EQ(o.TurnID, turn_id);
    return o.Subagent.value_or(harness::Subagent{});
  }
  int NextBackground() {
    Observation o = testing::Next(obs);
    EXPECT_EQ(o.Kind, KindBackground) << KindName(o.Kind);
    EXPECT_EQ(o.TurnID, "");
    return o.Background;
  }

  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<AppServerRun> run = StartedRun(peer, {}, nullptr, false);
  Receiver<Observation> obs = run->Observations();
  std::shared_ptr<RootTurn> turn;
};

TEST_F(ChildrenTest, ASubAgentOfTheMainThreadIsShownUnderTheActiveTurn) {
  ASSERT_TRUE(Notice("turn/started",
                     R"({"threadId":"sub","turn":{"id":"s1","parentThreadId":"thr-main"}})"));
  harness::Subagent a = NextAgent();
  EXPECT_EQ(a.ID, "sub");
  EXPECT_EQ(a.Status, "running");
  EXPECT_EQ(NextBackground(), 1);
  EXPECT_EQ(NextAgent().Status, "running");  // its turn started: reported again, count unchanged
  // Its messages and tools are kept, not shown.
  ASSERT_TRUE(
      Notice("item/started",
             R"({"threadId":"sub","turnId":"s1","item":{"id":"x","type":"agentMessage"}})"));
  // The end of a turn that is not its current one says nothing.
  ASSERT_TRUE(
      Notice("turn/completed", R"({"threadId":"sub","turn":{"id":"s0","status":"completed"}})"));
  testing::ExpectNothingMoreObserved(*run, obs);
  {
    std::lock_guard lock(run->mu);
    EXPECT_TRUE(turn->items.contains(ItemKey{"sub", "s1", "x"}));
    std::vector<ChildTurn> running = run->runningChildrenLocked(turn);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].thread, "sub");
    EXPECT_EQ(running[0].turn, "s1");
  }
  ASSERT_TRUE(
      Notice("turn/completed", R"({"threadId":"sub","turn":{"id":"s1","status":"interrupted"}})"));
  EXPECT_EQ(NextAgent().Status, "stopped");
  EXPECT_EQ(NextBackground(), 0);
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->runningChildrenLocked(turn).empty());
}

TEST_F(ChildrenTest, AThreadNoTurnOwnsWaitsUntilSomethingTiesItToOne) {
  EXPECT_FALSE(Notice("turn/started", R"({"threadId":"sub","turn":{"id":"s1"}})"));
  EXPECT_FALSE(Notice("turn/started",
                      R"({"threadId":"sub","turn":{"id":"s1","parentThreadId":"unknown"}})"));
  EXPECT_FALSE(Notice("item/started", R"({"threadId":"sub","rootTurnId":"c9"})"));
  // A known root turn registers it; so does a parent sub-agent's owner.
  ASSERT_TRUE(Notice("turn/started", R"({"threadId":"sub","turn":{"id":"s1","rootTurnId":"c1"}})"));
  EXPECT_EQ(NextAgent().ID, "sub");
  EXPECT_EQ(NextBackground(), 1);
  NextAgent();
  ASSERT_TRUE(
      Notice("turn/started", R"({"threadId":"grand","turn":{"id":"g1","parentThreadId":"sub"}})"));
  EXPECT_EQ(NextAgent().ID, "grand");
  EXPECT_EQ(NextBackground(), 2);
}

TEST_F(ChildrenTest, ActivityItemsNameTheSubAgentAndNeverRevive) {
  Activity(R"("id":"i1","kind":"started","agentThreadId":"sub","agentPath":"/root/explorer/",)"
           R"("model":"mini")");
  harness::Subagent a = NextAgent();
  EXPECT_EQ(a.ID, "sub");
  EXPECT_EQ(a.Status, "running");
  EXPECT_EQ(a.Kind, "/root/explorer/");
  EXPECT_EQ(a.Label, "explorer");
  EXPECT_EQ(a.Model, "mini");
  EXPECT_EQ(NextBackground(), 1);
  Activity(R"("id":"i2","kind":"completed","agentThreadId":"sub","label":"Scout")");
  a = NextAgent();
  EXPECT_EQ(a.Status, "completed");
  EXPECT_EQ(a.Label, "Scout");
  EXPECT_EQ(a.Model, "mini");
  EXPECT_EQ(NextBackground(), 0);
  Activity(R"("id":"i3","kind":"running","agentThreadId":"sub")");
  EXPECT_EQ(NextAgent().Status, "completed");
  Activity(R"("id":"i4","kind":"interacted","agentThreadId":"sub","agentPath":"///")");
  a = NextAgent();
  EXPECT_EQ(a.Status, "completed");
  EXPECT_EQ(a.Label, "/");
  Activity(R"("id":"i5","kind":"started","agentThreadId":"other","agentPath":"plain",)"
           R"("label":"Named")");
  EXPECT_EQ(NextAgent().Label, "Named");
  EXPECT_EQ(NextBackground(), 1);
  // The main thread itself is no sub-agent; nor is an item without a thread.
  Activity(R"("id":"i6","kind":"started","agentThreadId":"thr-main")");
  Activity(R"("id":"i7","kind":"started")");
  testing::ExpectNothingMoreObserved(*run, obs);
}

TEST_F(ChildrenTest, ASubAgentStartingAnotherRegistersItUnderTheSameTurn) {
  Activity(R"("id":"i1","kind":"started","agentThreadId":"sub")");
  NextAgent();
  NextBackground();
  ASSERT_TRUE(
      Notice("item/completed",
             R"({"threadId":"sub","turnId":"s1","item":{"id":"j","type":"subAgentActivity",)"
             R"("kind":"started","agentThreadId":"grand","agentPath":"a/b"}})"));
  harness::Subagent a = NextAgent();
  EXPECT_EQ(a.ID, "grand");
  EXPECT_EQ(a.Label, "b");
  EXPECT_EQ(NextBackground(), 2);
}

TEST_F(ChildrenTest, AnEndedTurnKeepsItsSubAgentsUntilItIsForgotten) {
  Activity(R"("id":"i1","kind":"started","agentThreadId":"sub")");
  NextAgent();
  NextBackground();
  ASSERT_TRUE(Notice("item/started", R"({"threadId":"sub","turnId":"s1"})"));  // noted under t1
  std::shared_ptr<RootTurn> next;
  {
    std::lock_guard lock(run->mu);
    turn->ended = true;
    run->active.reset();
    next = run->openTurnLocked(SourcePerson);
    next->native = "c2";
    run->roots["c2"] = next;
  }
  EXPECT_EQ(testing::Next(obs).Kind, KindTurnOpened);
  // A turn of the sub-agent under the new turn moves it there.
  ASSERT_TRUE(Notice("turn/started", R"({"threadId":"sub","turn":{"id":"s2","rootTurnId":"c2"}})"));
  EXPECT_EQ(NextAgent("t2").Status, "running");
  ASSERT_TRUE(
      Notice("turn/completed", R"({"threadId":"sub","turn":{"id":"s2","status":"failed"}})"));
  EXPECT_EQ(NextAgent("t2").Status, "failed");
  EXPECT_EQ(NextBackground(), 0);
  Activity(R"("id":"i2","kind":"started","agentThreadId":"two")");
  NextAgent();
  EXPECT_EQ(NextBackground(), 1);
  std::lock_guard lock(run->mu);
  // "two" belongs to the first turn; "sub" now to the second, with its turn s2 noted there.
  run->forgetTurnLocked(turn);
  EXPECT_FALSE(run->children.contains("two"));
  ASSERT_TRUE(run->children.contains("sub"));
  EXPECT_EQ(run->children.at("sub").turns.size(), 1u);
  EXPECT_EQ(run->children.at("sub").turns.at("s2"), next);
  run->forgetTurnLocked(next);
  EXPECT_TRUE(run->children.empty());
  EXPECT_EQ(run->background, 0);
}

TEST_F(ChildrenTest, HeldNoticesOfASubAgentAreHandledInTheirOrderOnceItIsRegistered) {
  // Through the router, as the read task hands them on.
  auto notify = [&](std::string_view method, std::string_view params) {
    std::optional<Message> m = DecodeMessage(R"({"method":")" + std::string(method) +
                                             R"(","params":)" + std::string(params) + "}");
    ASSERT_TRUE(m);
    run->notice(*m);
  };
  notify("turn/started", R"({"threadId":"sub","turn":{"id":"s1"}})");
  notify("item/started",
         R"({"threadId":"sub","turnId":"s1","item":{"id":"x","type":"agentMessage"}})");
  notify("turn/completed", R"({"threadId":"sub","turn":{"id":"s1","status":"completed"}})");
  testing::ExpectNothingMoreObserved(*run, obs);
  {
    std::lock_guard lock(run->mu);
    EXPECT_EQ(run->buffered.size(), 3u);
  }
  // The main thread's turn names the sub-agent: registered, then its notices in their order,
  // so it ends completed rather than running again.
  notify("item/started",
         R"({"threadId":"thr-main","turnId":"c1","item":{"id":"i1","type":"subAgentActivity",)"
         R"("kind":"started","agentThreadId":"sub"}})");
  EXPECT_EQ(NextAgent().Status, "running");
  EXPECT_EQ(NextBackground(), 1);
  EXPECT_EQ(NextAgent().Status, "running");  // its turn s1 started
  EXPECT_EQ(NextAgent().Status, "completed");
  EXPECT_EQ(NextBackground(), 0);
  testing::ExpectNothingMoreObserved(*run, obs);
  std::lock_guard lock(run->mu);
  EXPECT_TRUE(run->buffered.empty());
  EXPECT_TRUE(turn->items.contains(ItemKey{"sub", "s1", "x"}));
  EXPECT_EQ(run->children.at("sub").turn, "s1");
}

TEST_F(ChildrenTest, ForgettingATurnCountsAgain) {
  Activity(R"("id":"i1","kind":"started","agentThreadId":"sub")");
  NextAgent();
  EXPECT_EQ(NextBackground(), 1);
  {
    std::lock_guard lock(run->mu);
    run->forgetTurnLocked(turn);
  }
  EXPECT_EQ(NextBackground(), 0);
}

}  // namespace
}  // namespace quav::session::harness::codex
