// The thread's goal: the changes and what each sends, the replies and notices that report it,
// who set it, goals switched off in Codex, and the pause of an active goal on resuming.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Next;
using testing::Peer;
using testing::StartedRun;

// A goal as Codex sends it, with the status and creation stamp given.
Json NativeGoal(const std::string& status, int64_t created = 100, int64_t budget = 500) {
  // Token use, time and update stamp are the same in each goal built here; the 1.5 seconds and the
  // 1700000000 come back as want.TimeUsed and want.UpdatedAt in EachActionSendsItsParams.
  Json g = Json::parse(
      R"({"objective":"ship it","tokensUsed":20,"timeUsedSeconds":1.5,"updatedAt":1700000000})");
  g["status"] = status;
  g["createdAt"] = created;
  // A budget of zero or less leaves the member out instead of sending 0, which is how the tests
  // build a goal that has no budget.
  if (budget > 0) g["tokenBudget"] = budget;
  return g;
}

// Replies to thread/goal/get and thread/goal/set carry the goal under a "goal" member, so a bare
// goal has to be wrapped before it is handed to Reply.
Json Holding(const Json& goal) {
  Json r = Json::object();
  r["goal"] = goal;
  return r;
}

// A budget of 0 stands for none given: pause, resume and clear then send no tokenBudget, while a
// set with 0 is refused.
GoalChange Change(GoalAction action, int64_t budget, std::string objective = "",
                  bool automatic = false) {
  GoalChange c;
  c.Action = action;
  c.Budget = budget;
  c.Objective = std::move(objective);
  c.Automatic = automatic;
  return c;
}

// The test body plays Codex. A goal call blocks until its reply comes, so the calls run on another
// thread while the body takes the request from the peer and answers it.
class GoalsTest : public ::testing::Test {
 protected:
  // The launch policy matters: a deferred task would send nothing until get(), and the TakeRequest
  // before it would wait for a request that never comes. The change is copied, so the task does
  // not depend on the caller's object. The returned future waits for its task when destroyed, so
  // each request has to be answered or ended first.
  std::future<std::optional<Goal>> Changing(const GoalChange& change) {
    return std::async(std::launch::async,
                      [this, change] { return run->ChangeGoal(base::Context(), change); });
  }
  std::future<std::optional<Goal>> Reading() {
    return std::async(std::launch::async, [this] { return run->ReadGoal(base::Context()); });
  }
  void ExpectNothingMoreSent() { testing::ExpectNothingMoreSent(*run, *peer); }
  void ExpectNothingMoreObserved() { testing::ExpectNothingMoreObserved(*run, obs); }
  // The next observation, which must report a goal (none when cleared).
  std::optional<Goal> Reported() {
    // Each call takes one observation off the channel, so a test has to call this once for every
    // report it causes, in order.
    Observation o = Next(obs);
    EXPECT_EQ(o.Kind, KindGoal) << o.Text;
    return o.Goal;
  }

  // Members are built in this order and destroyed in reverse: the run is given the peer and the
  // clock's address, and obs comes from the run, so neither may move above what it uses.
  base::FakeTime clock{base::Time{}};
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<AppServerRun> run = StartedRun(peer, {}, &clock);
  Receiver<Observation> obs = run->Observations();
};

// The calls are made on the test's own thread, because a refusal has to come before anything is
// sent and so needs no reply.
TEST_F(GoalsTest, BadChangesAreRefusedWithoutASend) {
  struct Case {
    GoalChange change;
    const char* code;  // empty: ErrCannot
    const char* message;
  } cases[] = {
      {Change(GoalSet, 0, "ship it"), "invalid_budget", "a goal needs a positive token budget"},
      {Change(GoalPause, -1), "invalid_budget", "a goal needs a positive token budget"},
      {Change(GoalSet, 10, " \t\n"), "invalid_objective", "a goal needs an objective"},
      {Change(static_cast<GoalAction>(9), 0), "", ""},
  };
  for (const Case& c : cases) {
    std::exception_ptr e = base::Thrown([&] { run->ChangeGoal(base::Context(), c.change); });
    // An action outside the enum, here 9, is answered with plain ErrCannot and not with a Refusal,
    // so there are no code or message to compare.
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(base::Is(e, ErrCannot)) << base::TextOf(e);
      continue;
    }
    const auto* r = base::As<Refusal>(e);
    ASSERT_NE(r, nullptr) << base::TextOf(e);
    EXPECT_EQ(r->Op, "goal");
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Message, c.message);
  }
  // One check after the loop covers all four cases, since a request sent by any of them would
  // still be waiting at the peer.
  ExpectNothingMoreSent();
}

// Pause and resume share the method of a set and differ in status only; clear has its own method.
// The objective travels untrimmed: " ship it " keeps its spaces, though an objective of white
// space alone is refused above.
TEST_F(GoalsTest, EachActionSendsItsParams) {
  struct Case {
    GoalChange change;
    const char* method;
    const char* params;
  } cases[] = {
      {Change(GoalSet, 500, " ship it "), "thread/goal/set",
       R"({"objective":" ship it ","origin":"user","status":"active","threadId":"thr-main",)"
       R"("tokenBudget":500})"},
      {Change(GoalSet, 5, "x", true), "thread/goal/set",
       R"({"objective":"x","origin":"automatic","status":"active","threadId":"thr-main",)"
       R"("tokenBudget":5})"},
      {Change(GoalPause, 0), "thread/goal/set",
       R"({"origin":"user","status":"paused","threadId":"thr-main"})"},
      {Change(GoalPause, 7), "thread/goal/set",
       R"({"origin":"user","status":"paused","threadId":"thr-main","tokenBudget":7})"},
      {Change(GoalResume, 0, "", true), "thread/goal/set",
       R"({"origin":"automatic","status":"active","threadId":"thr-main"})"},
      {Change(GoalClear, 3), "thread/goal/clear",
       R"({"origin":"user","threadId":"thr-main","tokenBudget":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto changed = Changing(c.change);
    Json req = peer->TakeRequest(c.method);
    // The whole params value is compared, so an extra member fails as well as a missing one, for
    // example a tokenBudget of 0 on the pause without a budget.
    EXPECT_EQ(req["params"], Json::parse(c.params));
    if (c.change.Action == GoalClear) {
      peer->Reply(req, Json::parse(R"({"cleared":true})"));
      // A confirmed clear returns no goal, and the observation that follows it holds none either.
      EXPECT_FALSE(changed.get());
      EXPECT_FALSE(Reported());
    } else {
      // The reply says "active" even for the pause cases. What counts here is that the caller and
      // the observers get the same goal from the reply, whatever was asked for.
      peer->Reply(req, Holding(NativeGoal("active")));
      std::optional<Goal> got = changed.get();
      ASSERT_TRUE(got);
      EXPECT_EQ(Reported(), got);
    }
  }

  // The goal as reported: a new goal is the person's, whatever came before it.
  {
    // reportGoalLocked is called directly, so the test takes the mutex itself, and the block
    // releases it before the next change runs on its own thread. With no budget this goal is
    // marked as the agent's.
    std::lock_guard lock(run->mu);
    Json earlier = NativeGoal("active", 100, 0);
    EXPECT_TRUE(run->reportGoalLocked(&earlier, true, false)->ByAgent);
  }
  // Takes off the report of the goal just planted; otherwise the last check of this test would
  // read that one.
  Reported();
  auto set = Changing(Change(GoalSet, 500, "ship it"));
  // This goal has the same creation stamp, 100, as the planted one, so the stamp alone cannot tell
  // the two apart.
  peer->Reply(peer->TakeRequest("thread/goal/set"), Holding(NativeGoal("active")));
  Goal want;
  want.Objective = "ship it";
  want.Status = "active";
  want.TokenBudget = 500;
  want.TokensUsed = 20;
  // From timeUsedSeconds 1.5, which shows that the fraction of a second is kept.
  want.TimeUsed = 1500 * base::kMillisecond;
  want.UpdatedAt = base::Time(std::chrono::seconds(1700000000));
  EXPECT_EQ(set.get(), want);
  EXPECT_EQ(Reported(), want);
}

// The presence of the member confirms the clear, not its value: false still ends with no goal and
// a report of that.
TEST_F(GoalsTest, AClearIsConfirmedByItsClearedMember) {
  auto cleared = Changing(Change(GoalClear, 0));
  peer->Reply(peer->TakeRequest("thread/goal/clear"), Json::parse(R"({"cleared":false})"));
  EXPECT_FALSE(cleared.get());
  EXPECT_FALSE(Reported());

  // An empty object has no such member, so the change fails with code 0 and nothing is observed.
  auto unconfirmed = Changing(Change(GoalClear, 0));
  peer->Reply(peer->TakeRequest("thread/goal/clear"), Json::object());
  EXPECT_EQ(base::FailureText([&] { unconfirmed.get(); }),
            "harness refused goal (0): codex did not confirm the goal change");
  ExpectNothingMoreObserved();
}

// A null goal means different things by request: for a read it is a valid answer, no goal, while
// for a set it leaves the change unconfirmed. A record with no goal member at all is refused in
// both.
TEST_F(GoalsTest, RepliesThatHoldNoGoalAreRefused) {
  struct Case {
    GoalChange change;  // Action 0: a read
    const char* method;
    const char* result;  // null: the reply has no result
    const char* error;   // empty: no goal, reported
  } cases[] = {
      // A null or missing result is an empty record.
      {Change(GoalAction(0), 0), "thread/goal/get", "null",
       "codex returned no valid goal snapshot"},
      {Change(GoalAction(0), 0), "thread/goal/get", nullptr,
       "codex returned no valid goal snapshot"},
      {Change(GoalResume, 0), "thread/goal/set", "null", "codex returned no valid goal snapshot"},
      {Change(GoalClear, 0), "thread/goal/clear", "null", "codex did not confirm the goal change"},
      {Change(GoalClear, 0), "thread/goal/clear", nullptr, "codex did not confirm the goal change"},
      {Change(GoalAction(0), 0), "thread/goal/get", "[]",
       "codex returned an invalid goal snapshot"},
      {Change(GoalAction(0), 0), "thread/goal/get", R"({})",
       "codex returned no valid goal snapshot"},
      {Change(GoalAction(0), 0), "thread/goal/get", R"({"goal":"x"})",
       "codex returned no valid goal snapshot"},
      {Change(GoalResume, 0), "thread/goal/set", R"({"goal":null})",
       "codex did not confirm the goal change"},
      {Change(GoalAction(0), 0), "thread/goal/get", R"({"goal":{"status":"thinking"}})",
       "codex returned an unknown goal status: thinking"},
      {Change(GoalAction(0), 0), "thread/goal/get", R"({"goal":null})", ""},
  };
  for (const Case& c : cases) {
    // The result pointer is tested first because appending a null C string to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(c.method) + " " + (c.result ? c.result : "(no result)"));
    auto got = c.change.Action == 0 ? Reading() : Changing(c.change);
    Json req = peer->TakeRequest(c.method);
    if (c.result) {
      peer->Reply(req, Json::parse(c.result));
    } else {
      // Sends a message with the id alone, to get a reply that has no result member, as distinct
      // from one whose result is null.
      peer->Say(Json{{"id", req.at("id")}});
    }
    if (std::string(c.error).empty()) {
      // Only the read answered with a null goal comes here: it succeeds with nothing, and that is
      // still reported.
      EXPECT_FALSE(got.get());
      EXPECT_FALSE(Reported());
      continue;
    }
    EXPECT_EQ(base::FailureText([&] { got.get(); }),
              std::string("harness refused goal (0): ") + c.error);
  }
  // The refused replies must leave no observation behind; each accepted one was taken off inside
  // the loop.
  ExpectNothingMoreObserved();
}

// The interrupt has to succeed before the goal is touched, so a failed pause never leaves a paused
// goal with its turn still running.
TEST_F(GoalsTest, PausingStopsTheRunningTurnFirst) {
  auto turn = std::make_shared<RootTurn>();
  turn->id = "t1";
  turn->native = "n1";
  {
    // Plants a running turn, as the active one and under its native id. Without it a pause goes
    // straight to thread/goal/set, as in EachActionSendsItsParams.
    std::lock_guard lock(run->mu);
    run->active = turn;
    run->roots["n1"] = turn;
  }
  // A turn that would not stop leaves the goal as it is.
  auto refused = Changing(Change(GoalPause, 0));
  peer->Fail(peer->TakeRequest("turn/interrupt"), -32600, "busy");
  // The failure names the interrupt and not the goal, since that is the step Codex refused.
  EXPECT_EQ(base::FailureText([&] { refused.get(); }), "harness refused interrupt (-32600): busy");
  ExpectNothingMoreSent();

  // The refused interrupt left the turn active, so the second pause has to ask for the interrupt
  // again.
  auto paused = Changing(Change(GoalPause, 0));
  peer->Reply(peer->TakeRequest("turn/interrupt"), Json::object());
  // The pause is the goal step: no read of the goal comes between.
  Json set = peer->TakeRequest("thread/goal/set");
  EXPECT_EQ(set["params"].value("status", ""), "paused");
  peer->Reply(set, Holding(NativeGoal("paused")));
  std::optional<Goal> got = paused.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "paused");
}

// The creation stamp tells one goal from another. Stamp 1 appears twice and keeps its first mark;
// stamps 2 and 3 are new goals and are judged afresh by turn and budget.
TEST_F(GoalsTest, WhoSetAGoalIsDecidedWhenItIsFirstSeen) {
  auto notice = [&](const char* method, const std::string& params) {
    // The notice goes straight to the run on this thread, so its observation can be read right
    // after without a peer or a future.
    run->goalNotice(method, Json::parse(params));
  };
  auto updated = [&](const Json& goal, bool turn) {
    Json p = Json::parse(R"({"threadId":"thr-main"})");
    // The turnId member is what makes an update count as coming from within a turn.
    if (turn) p["turnId"] = "n1";
    p["goal"] = goal;
    notice("thread/goal/updated", p.dump());
  };
  updated(NativeGoal("active", 1), true);
  EXPECT_TRUE(Reported()->ByAgent);  // set during a turn: the agent's
  updated(NativeGoal("paused", 1), false);
  EXPECT_TRUE(Reported()->ByAgent);  // the same goal keeps its mark
  updated(NativeGoal("active", 2), false);
  EXPECT_FALSE(Reported()->ByAgent);  // a new goal with a budget, outside a turn
  updated(NativeGoal("active", 3, 0), false);
  EXPECT_TRUE(Reported()->ByAgent);  // one without a budget

  // Ignored: another thread's, an update without a goal, params without a thread.
  notice("thread/goal/updated",
         R"({"threadId":"thr-other","goal":{"status":"active","createdAt":4}})");
  notice("thread/goal/updated", R"({"threadId":"thr-main","goal":null})");
  notice("thread/goal/updated", R"({"goal":{"status":"active","createdAt":4}})");
  // A status outside the table is told, and the goal kept.
  updated(NativeGoal("thinking", 5), false);
  Observation w = Next(obs);
  EXPECT_EQ(w.Kind, KindWarning);
  EXPECT_EQ(w.Text, "codex returned an unknown goal status: thinking");
  {
    std::lock_guard lock(run->mu);
    // Still the stamp of the last accepted update; the refused one carried 5 and the ignored ones
    // 4.
    EXPECT_EQ(run->goalCreated, 3);
  }
  // The notice carries an active goal on purpose: a clear drops the goal whatever its params hold.
  notice("thread/goal/cleared", R"({"threadId":"thr-main","goal":{"status":"active"}})");
  EXPECT_FALSE(Reported());
  ExpectNothingMoreObserved();
  std::lock_guard lock(run->mu);
  EXPECT_FALSE(run->goal);
  EXPECT_EQ(run->goalCreated, 0);
}

// Both spellings of the limit statuses come out in the snake_case form. The match is exact, so
// "Active" is refused, as is an empty status.
TEST_F(GoalsTest, CodexStatusesAndSpans) {
  struct Case {
    const char* status;
    const char* want;  // empty: refused
  } cases[] = {
      {"active", "active"},
      {"paused", "paused"},
      {"blocked", "blocked"},
      {"complete", "complete"},
      {"usageLimited", "usage_limited"},
      {"usage_limited", "usage_limited"},
      {"budgetLimited", "budget_limited"},
      {"budget_limited", "budget_limited"},
      {"Active", ""},
      {"", ""},
  };
  // Held for the whole test, since reportGoalLocked is called directly throughout and no other
  // thread has to get in.
  std::lock_guard lock(run->mu);
  for (const Case& c : cases) {
    Json native = NativeGoal(c.status);
    if (std::string(c.want).empty()) {
      EXPECT_EQ(base::FailureText([&] { run->reportGoalLocked(&native, false, false); }),
                std::string("codex returned an unknown goal status: ") + c.status);
      continue;
    }
    EXPECT_EQ(run->reportGoalLocked(&native, false, false)->Status, c.want);
  }
  Json native = Json::parse(R"({"status":"active","timeUsedSeconds":2.0000000015,"updatedAt":0})");
  std::optional<Goal> g = run->reportGoalLocked(&native, false, false);
  // 2.0000000015 seconds are 2000000001.5 nanoseconds, and the half is cut off, not rounded up. An
  // updatedAt of 0 gives the zero time.
  EXPECT_EQ(g->TimeUsed, base::Duration(2000000001));
  EXPECT_EQ(g->UpdatedAt, base::Time{});
  // Values past what a span or a time holds are held at the end of the range.
  native =
      Json::parse(R"({"status":"active","timeUsedSeconds":1e300,"updatedAt":9223372036854775807})");
  g = run->reportGoalLocked(&native, false, false);
  EXPECT_EQ(g->TimeUsed, base::Duration::max());
  // Only a lower bound is checked, so the exact end of the range stays open; a stamp that had
  // wrapped to a negative time would fail.
  EXPECT_GT(g->UpdatedAt, base::Time(std::chrono::seconds(9000000000)));
}

// Code -32601 is JSON-RPC's method not found. With -32600 the message must speak of both goals and
// disabled, in any letter case: "goals are off" lacks one word and "feature disabled" the other.
// The last row has both words but another code.
TEST_F(GoalsTest, GoalsSwitchedOffInCodex) {
  struct Case {
    int64_t code;
    const char* message;
    bool off;
  } cases[] = {
      {-32601, "unknown method", true},
      {-32600, "Goals are DISABLED in this configuration", true},
      {-32600, "goal feature disabled", true},
      {-32600, "goals are off", false},
      {-32600, "feature disabled", false},
      {-32000, "goal disabled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto read = Reading();
    peer->Fail(peer->TakeRequest("thread/goal/get"), c.code, c.message);
    std::exception_ptr e = base::Thrown([&] { read.get(); });
    if (c.off) {
      EXPECT_TRUE(base::Is(e, ErrGoalsOff)) << base::TextOf(e);
      continue;
    }
    // Other failures keep Codex's own code and message, so the caller can tell them from goals
    // being off.
    EXPECT_EQ(base::TextOf(e),
              "harness refused goal (" + std::to_string(c.code) + "): " + c.message);
  }
}

TEST_F(GoalsTest, AGoalRequestEndsWithTheRun) {
  auto late = Reading();
  peer->TakeRequest("thread/goal/get");
  // The request's timer must be waiting on the fake clock before the clock moves; advancing
  // earlier could miss it and leave the read blocked.
  clock.AwaitSleepers(1);
  clock.Advance(10 * base::kSecond);
  EXPECT_TRUE(base::Throws([&] { late.get(); }, base::ErrDeadlineExceeded));
  {
    std::lock_guard lock(run->mu);
    // A request that timed out has to take its entry out of the waits, or entries would pile up
    // for answers nobody is waiting for.
    EXPECT_TRUE(run->waits.empty());
  }
  auto ended = Reading();
  peer->TakeRequest("thread/goal/get");
  // The program ends with the request unanswered. The clock is not moved here, so the read fails
  // through the end itself and not through the deadline.
  peer->End();
  EXPECT_EQ(base::FailureText([&] { ended.get(); }),
            "codex ended before answering the goal request");
}

TEST(GoalsReadyTest, NotAtPromptUntilTheRunCanTakeARequest) {
  const std::function<void(AppServerRun&)> states[] = {
      [](AppServerRun& r) { r.thread.clear(); },
      [](AppServerRun& r) { r.failed = true; },
      [](AppServerRun& r) { r.deliveryUncertain = true; },
      [](AppServerRun& r) { r.unconfirmed = UnconfirmedStart{}; },
      [](AppServerRun& r) { r.q->Close(); },
  };
  for (const auto& state : states) {
    auto peer = std::make_shared<Peer>();
    // A fresh run for each state, so that one spoiled field is alone the reason for the refusal.
    auto run = StartedRun(peer, {}, nullptr, false);
    {
      std::lock_guard lock(run->mu);
      // The state is set under the mutex, which is released before the calls below. Both are
      // refused at once, so they need no second thread and no reply.
      state(*run);
    }
    EXPECT_TRUE(base::Throws([&] { run->ReadGoal(base::Context()); }, ErrNotAtPrompt));
    EXPECT_TRUE(base::Throws([&] { run->ChangeGoal(base::Context(), Change(GoalPause, 0)); },
                             ErrNotAtPrompt));
  }
  // The run closed while a goal request waits.
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer);
  auto read = std::async(std::launch::async, [&] { return run->ReadGoal(base::Context()); });
  peer->TakeRequest("thread/goal/get");
  // Closing from this side gives ErrNotAtPrompt, unlike the end of the program, which fails the
  // waiting read with a text of its own.
  run->Close();
  EXPECT_TRUE(base::Throws([&] { read.get(); }, ErrNotAtPrompt));
}

// A run that resumes the conversation thr-old, through its start-up.
struct Resuming {
  // Takes the run through its handshake, so a test begins at the first request after it,
  // thread/goal/get. The peer has its default initializer and is ready before this body uses it.
  explicit Resuming(base::TimeSource* clock) {
    RunSpec spec;
    spec.Channel = peer;
    spec.WorkingDir = "/";
    spec.Resume = "thr-old";
    run = std::make_shared<AppServerRun>(spec, clock, base::Duration::zero());
    obs = run->Observations();
    run->begin(true);
    // "initialize" is a request and gets a reply; "initialized" is only taken, so that the next
    // TakeRequest finds the goal read.
    peer->Reply(peer->TakeRequest("initialize"), Json::object());
    peer->TakeRequest("initialized");
  }
  // Call this only once the goal step has been answered, because the run does not send
  // thread/resume before that.
  void Resume() {
    Json resume = peer->TakeRequest("thread/resume");
    EXPECT_EQ(resume["params"].value("threadId", ""), "thr-old");
    peer->Reply(resume, Json::parse(R"({"thread":{"id":"thr-old"}})"));
  }
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<AppServerRun> run;
  Receiver<Observation> obs;
};

TEST(GoalsResumeTest, AnActiveGoalIsPausedBeforeTheResume) {
  base::FakeTime clock(base::Time{});
  Resuming r(&clock);
  Json get = r.peer->TakeRequest("thread/goal/get");
  EXPECT_EQ(get["params"], Json::parse(R"({"threadId":"thr-old"})"));
  r.peer->Reply(get, Holding(NativeGoal("active")));
  Json set = r.peer->TakeRequest("thread/goal/set");
  // The origin is "automatic" because the run pauses the goal by itself, and the thread is the one
  // named in the spec, as no resume has answered yet.
  EXPECT_EQ(set["params"],
            Json::parse(R"({"origin":"automatic","status":"paused","threadId":"thr-old"})"));
  r.peer->Reply(set, Holding(NativeGoal("paused")));
  r.Resume();
  std::vector<Observation> got = testing::Until(r.obs, KindReady);
  // The first KindGoal comes from the read and the second from the pause; both precede the
  // conversation because the resume waits for them.
  EXPECT_EQ(testing::Kinds(got), (std::vector<ObservationKind>{KindGoal, KindGoal, KindConversation,
                                                               KindSettings, KindReady}));
  ASSERT_TRUE(got[0].Goal && got[1].Goal);
  EXPECT_EQ(got[0].Goal->Status, "active");
  EXPECT_EQ(got[1].Goal->Status, "paused");
}

// A thread without a rollout, an archived one or a Codex without the method does not keep the
// conversation from opening. Another failure leaves it unknown whether an active goal is there,
// and the run fails.
TEST(GoalsResumeTest, TheOpeningGoesOnUnlessTheGoalReadFailsOtherwise) {
  struct Case {
    int64_t code;
    const char* message;
    bool opens;
  } cases[] = {
      {-32600, "No rollout found for thread id thr-old", true},
      {-32600, "thread thr-old is archived", true},
      {-32601, "unknown method", true},
      {-32000, "store busy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::FakeTime clock(base::Time{});
    Resuming r(&clock);
    r.peer->Fail(r.peer->TakeRequest("thread/goal/get"), c.code, c.message);
    if (c.opens) {
      r.Resume();
      // Three observations up to the ready one, against five in the test above, where a goal was
      // read and paused.
      EXPECT_EQ(testing::Until(r.obs, KindReady).size(), 3u);
      continue;
    }
    Observation o = Next(r.obs);
    EXPECT_EQ(o.Kind, KindRuntimeFailed);
    // The code is written out because only the "store busy" row gets this far.
    EXPECT_EQ(o.Error, "codex: harness refused goal (-32000): store busy");
  }
}

}  // namespace
}  // namespace quav::session::harness::codex
