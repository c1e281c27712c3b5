// Stopping turns: what is refused without a request, one request shared by every caller, the
// goal paused once Codex acknowledged, and the sub-agents stopped with the turn.
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Next;
using testing::Peer;
using testing::StartedRun;

constexpr const char* kActiveGoal =
    R"({"goal":{"objective":"ship it","status":"active","tokenBudget":500,"createdAt":7}})";
constexpr const char* kPausedGoal =
    R"({"goal":{"objective":"ship it","status":"paused","tokenBudget":500,"createdAt":7}})";

class InterruptTest : public ::testing::Test {
 protected:
  // The host's turn, bound to Codex's turn `native` (unbound when empty), as the active one.
  std::shared_ptr<RootTurn> Running(const std::string& id, const std::string& native) {
    return testing::Running(*run, id, native);
  }
  std::future<void> Interrupt() {
    return std::async(std::launch::async, [this] { run->Interrupt(base::Context()); });
  }
  void ExpectNothingMoreSent() { testing::ExpectNothingMoreSent(*run, *peer); }
  void ExpectNothingMoreObserved() { testing::ExpectNothingMoreObserved(*run, obs); }

  base::FakeTime clock{base::Time{}};
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<AppServerRun> run = StartedRun(peer, {}, &clock);
  Receiver<Observation> obs = run->Observations();
};

TEST_F(InterruptTest, WhatCannotBeStoppedIsRefusedWithoutARequest) {
  EXPECT_TRUE(base::Throws([&] { run->Interrupt(base::Context()); }, ErrNoTurn));

  auto unbound = Running("t1", "");
  EXPECT_TRUE(base::Throws([&] { run->Interrupt(base::Context()); }, ErrNotAtPrompt));

  // An own command's turn is stopped by cancelling the command.
  bool cancelled = false;
  {
    std::lock_guard lock(run->mu);
    unbound->control = [&] { cancelled = true; };
  }
  run->Interrupt(base::Context());
  EXPECT_TRUE(cancelled);

  Running("t2", "n2");
  run->q->Close();
  EXPECT_TRUE(base::Throws([&] { run->Interrupt(base::Context()); }, ErrNoTurn));
  ExpectNothingMoreSent();
}

TEST_F(InterruptTest, TwoCallersShareOneRequest) {
  auto turn = Running("t1", "n1");
  auto first = Interrupt();
  Json req = peer->TakeRequest("turn/interrupt");
  EXPECT_EQ(req["params"], Json::parse(R"({"threadId":"thr-main","turnId":"n1"})"));
  auto second = Interrupt();
  clock.AwaitSleepers(2);  // the first waits for the reply, the second for the first
  peer->Reply(req, Json::object());
  // With goals off in Codex's configuration, the goal step is no failure.
  peer->Fail(peer->TakeRequest("thread/goal/get"), -32601, "unknown method thread/goal/get");
  first.get();
  second.get();
  ExpectNothingMoreSent();
  ExpectNothingMoreObserved();
  std::lock_guard lock(run->mu);
  ASSERT_TRUE(turn->stop);  // a stopped turn stays marked
  EXPECT_TRUE(turn->stop->done.Notified());
  EXPECT_FALSE(turn->stop->err);
}

TEST_F(InterruptTest, ARefusalClearsTheStopSoTheNextCallAsksAgain) {
  auto turn = Running("t1", "n1");
  auto refused = Interrupt();
  peer->Fail(peer->TakeRequest("turn/interrupt"), -32600, "no active turn");
  std::exception_ptr e = base::Thrown([&] { refused.get(); });
  const auto* r = base::As<Refusal>(e);
  ASSERT_NE(r, nullptr) << base::TextOf(e);
  EXPECT_EQ(r->Op, "interrupt");
  EXPECT_EQ(r->Code, "-32600");
  EXPECT_EQ(base::TextOf(e), "harness refused interrupt (-32600): no active turn");
  {
    std::lock_guard lock(run->mu);
    EXPECT_FALSE(turn->stop);
  }
  ExpectNothingMoreSent();  // neither the goal nor the sub-agents were touched

  auto again = Interrupt();
  peer->Reply(peer->TakeRequest("turn/interrupt"), Json::object());
  peer->Fail(peer->TakeRequest("thread/goal/get"), -32601, "unknown method");
  again.get();
}

TEST_F(InterruptTest, AnUnacknowledgedStopFails) {
  auto turn = Running("t1", "n1");
  auto late = Interrupt();
  peer->TakeRequest("turn/interrupt");
  clock.AwaitSleepers(1);
  clock.Advance(10 * base::kSecond);
  EXPECT_TRUE(base::Throws([&] { late.get(); }, base::ErrDeadlineExceeded));
  {
    std::lock_guard lock(run->mu);
    EXPECT_FALSE(turn->stop);
    EXPECT_TRUE(run->waits.empty());
  }

  auto ended = Interrupt();
  peer->TakeRequest("turn/interrupt");
  peer->End();
  EXPECT_EQ(base::FailureText([&] { ended.get(); }),
            "codex ended before acknowledging the interrupt");
}

TEST_F(InterruptTest, AnAcknowledgedStopPausesAnActiveGoal) {
  Running("t1", "n1");
  auto stopped = Interrupt();
  peer->Reply(peer->TakeRequest("turn/interrupt"), Json::object());
  Json get = peer->TakeRequest("thread/goal/get");
  EXPECT_EQ(get["params"], Json::parse(R"({"threadId":"thr-main"})"));
  peer->Reply(get, Json::parse(kActiveGoal));
  Json set = peer->TakeRequest("thread/goal/set");
  EXPECT_EQ(set["params"],
            Json::parse(R"({"origin":"automatic","status":"paused","threadId":"thr-main"})"));
  peer->Reply(set, Json::parse(kPausedGoal));
  stopped.get();
  Observation active = Next(obs), paused = Next(obs);
  ASSERT_EQ(active.Kind, KindGoal);
  ASSERT_TRUE(active.Goal && paused.Goal);
  EXPECT_EQ(active.Goal->Status, "active");
  EXPECT_EQ(paused.Goal->Status, "paused");

  // A goal that could not be paused is told, and the stop still counts.
  Running("t2", "n2");
  auto warned = Interrupt();
  peer->Reply(peer->TakeRequest("turn/interrupt"), Json::object());
  peer->Fail(peer->TakeRequest("thread/goal/get"), -32000, "store busy");
  warned.get();
  Observation w = Next(obs);
  EXPECT_EQ(w.Kind, KindWarning);
  EXPECT_EQ(w.TurnID, "");
  EXPECT_EQ(w.Text,
            "codex acknowledged the stop but could not pause its goal; it may continue "
            "autonomously: harness refused goal (-32000): store busy");
}

// Sub-agent threads of turn t1 (ended) and of t2; the asks of sub-agents and of the main thread.
void SubagentsOf(AppServerRun& run, const std::shared_ptr<RootTurn>& t1,
                 const std::shared_ptr<RootTurn>& t2, const char* status) {
  std::lock_guard lock(run.mu);
  auto child = [&](const std::shared_ptr<RootTurn>& owner, const std::string& id,
                   const std::string& turn) {
    ChildThread c;
    c.owner = owner;
    c.turn = turn;
    c.agent.ID = id;
    c.agent.Status = status;
    run.children[id] = c;
  };
  child(t1, "thr-a", "ca");
  child(t1, "thr-b", "cb");
  child(t2, "thr-c", "cc");
  auto ask = [&](const std::string& request, int id, const std::string& of_thread,
                 const std::string& turn, const std::string& native) {
    Pending p;
    p.id = id;
    p.method = "item/commandExecution/requestApproval";
    p.thread = of_thread;
    p.turn = turn;
    p.native = native;
    run.asks[request] = p;
  };
  ask("q1", 1, "thr-a", "t1", "ca");     // a sub-agent's, by its owning turn
  ask("q2", 2, "thr-b", "", "cb");       // a sub-agent's, owned through its thread
  ask("q3", 3, "thr-main", "t1", "n1");  // the main thread's own
  ask("q4", 4, "thr-c", "t2", "cc");     // another turn's sub-agent
}

TEST_F(InterruptTest, OnlyTheStoppedTurnsSubagentApprovalsAreCancelled) {
  auto t1 = std::make_shared<RootTurn>();
  t1->id = "t1";
  t1->native = "n1";
  auto t2 = Running("t2", "n2");
  SubagentsOf(*run, t1, t2, "completed");
  // Answers that cannot reach Codex leave each request open and say so.
  peer->CloseInput();
  run->stopChildren(base::Context(), t1);
  for (const char* request : {"q1", "q2"}) {
    Observation w = Next(obs);
    EXPECT_EQ(w.Kind, KindWarning);
    EXPECT_EQ(w.TurnID, "t1");
    const std::string child = std::string(request) == "q1" ? "thr-a" : "thr-b";
    EXPECT_EQ(w.Text.rfind("codex could not cancel approval " + std::string(request) +
                               " for child agent " + child + ": ",
                           0),
              0u)
        << w.Text;
  }
  ExpectNothingMoreObserved();
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->asks.size(), 4u);
}

TEST_F(InterruptTest, BackgroundSubagentsAreStoppedSideBySide) {
  auto t1 = std::make_shared<RootTurn>();
  t1->id = "t1";
  t1->native = "n1";
  t1->ended = true;
  auto t2 = std::make_shared<RootTurn>();
  t2->id = "t2";
  t2->native = "n2";
  t2->ended = true;
  SubagentsOf(*run, t1, t2, "running");
  {
    std::lock_guard lock(run->mu);
    run->roots["n1"] = t1;
    run->roots["n2"] = t2;
    run->background = 3;
  }
  auto stopped = Interrupt();
  // With no turn running, every sub-agent's approval is cancelled first.
  for (int id : {1, 2, 4}) {
    Json answer = peer->TakeMessage();
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["result"], Json::parse(R"({"decision":"cancel"})"));
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindResolved);
    EXPECT_EQ(o.RequestID, "q" + std::to_string(id));
    EXPECT_EQ(o.Resolution, ResolutionCancelled);
    EXPECT_EQ(o.ClosedReason, "interrupted");
  }
  // All three are asked before any answers.
  std::map<std::string, std::string> asked;
  std::vector<Json> requests;
  for (int i = 0; i < 3; ++i) {
    Json req = peer->TakeRequest("turn/interrupt");
    asked[req["params"].value("threadId", "")] = req["params"].value("turnId", "");
    requests.push_back(req);
  }
  EXPECT_EQ(asked, (std::map<std::string, std::string>{
                       {"thr-a", "ca"}, {"thr-b", "cb"}, {"thr-c", "cc"}}));
  peer->Fail(requests[2], -32600, "gone");
  peer->Reply(requests[1], Json::object());
  peer->Reply(requests[0], Json::object());
  stopped.get();
  Observation w = Next(obs);
  EXPECT_EQ(w.Kind, KindWarning);
  EXPECT_EQ(w.Text.rfind("codex could not stop child agent thr-", 0), 0u) << w.Text;
  EXPECT_NE(w.Text.find(": harness refused interrupt (-32600): gone"), std::string::npos);
  ExpectNothingMoreObserved();
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->asks.count("q3"), 1u);  // the main thread's is Codex's to settle
}

TEST_F(InterruptTest, AStoppedTurnTakesItsOwnSubagentsAlong) {
  auto t1 = Running("t1", "n1");
  auto t2 = std::make_shared<RootTurn>();
  t2->id = "t2";
  t2->native = "n2";
  SubagentsOf(*run, t1, t2, "running");
  auto stopped = Interrupt();
  peer->Reply(peer->TakeRequest("turn/interrupt"), Json::object());
  peer->Fail(peer->TakeRequest("thread/goal/get"), -32601, "unknown method");
  for (int id : {1, 2}) {
    Json answer = peer->TakeMessage();
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["result"], Json::parse(R"({"decision":"cancel"})"));
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindResolved);
    EXPECT_EQ(o.TurnID, "t1");
  }
  std::map<std::string, std::string> asked;
  std::vector<Json> requests;
  for (int i = 0; i < 2; ++i) {
    Json req = peer->TakeRequest("turn/interrupt");
    asked[req["params"].value("threadId", "")] = req["params"].value("turnId", "");
    requests.push_back(req);
  }
  EXPECT_EQ(asked, (std::map<std::string, std::string>{{"thr-a", "ca"}, {"thr-b", "cb"}}));
  for (const Json& req : requests) peer->Reply(req, Json::object());
  stopped.get();
  ExpectNothingMoreSent();  // thr-c belongs to another turn
  ExpectNothingMoreObserved();
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->asks.count("q3") + run->asks.count("q4"), 2u);
}

// A peer that runs a hook on every line the run sends, before it goes out. The run writes its
// answers with its lock held, so a hook run on one may change the run's record.
class HookedPeer : public Peer {
 public:
  void Send(const base::Context& c, std::string_view line) override {
    if (hook) hook(line);
    Peer::Send(c, line);
  }
  std::function<void(std::string_view)> hook;
};

TEST(InterruptEdgeTest, ASubagentThatFinishedAfterItWasCollectedIsNotInterrupted) {
  auto peer = std::make_shared<HookedPeer>();
  auto run = StartedRun(peer);
  auto owner = testing::Running(*run, "t1", "n1");
  {
    std::lock_guard lock(run->mu);
    for (const char* id : {"thr-a", "thr-b"}) {
      ChildThread c;
      c.owner = owner;
      c.turn = std::string(id) == "thr-a" ? "ca" : "cb";
      c.agent.ID = id;
      c.agent.Status = "running";
      run->children[id] = c;
    }
    Pending p;
    p.id = 1;
    p.method = "item/commandExecution/requestApproval";
    p.thread = "thr-a";
    p.turn = "t1";
    p.native = "ca";
    run->asks["q1"] = p;
  }
  // thr-a finishes while its approval is being cancelled: after both sub-agents were collected,
  // before the tasks that interrupt them look again.
  peer->hook = [&](std::string_view line) {
    Json m = Json::parse(line, nullptr, false);
    if (m.is_object() && m.contains("result") && m.value("id", 0) == 1) {
      run->children.at("thr-a").agent.Status = "completed";
    }
  };
  auto stopped = std::async(std::launch::async, [&] { run->stopChildren(base::Context(), owner); });
  EXPECT_EQ(peer->TakeMessage()["id"], 1);
  Json req = peer->TakeRequest("turn/interrupt");
  EXPECT_EQ(req["params"], Json::parse(R"({"threadId":"thr-b","turnId":"cb"})"));
  peer->Reply(req, Json::object());
  stopped.get();
  peer->hook = nullptr;
  testing::ExpectNothingMoreSent(*run, *peer);  // no interrupt for thr-a
}

}  // namespace
}  // namespace quav::session::harness::codex
