#include <gtest/gtest.h>
#include <unistd.h>

#include "app/module/session/service/compact_testing.h"
#include "base/file.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

using ::testing::HasSubstr;

api::UpdateSessionGoalRequest GoalReq(const std::string& command, api::GoalAction action,
                                      std::optional<std::string> objective = std::nullopt,
                                      std::optional<int64_t> budget = std::nullopt) {
  api::UpdateSessionGoalRequest r;
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  r.WriteMeta->CommandID = command;
  r.ID = kSession;
  r.Action = action;
  r.Objective = std::move(objective);
  r.TokenBudget = budget;
  return r;
}

class GoalTest : public ScriptedTest {
 protected:
  // A quiet run brought to its prompt by the test.
  std::string QuietReady() {
    adapter_->Opens(ScriptedAdapter::Runs::kQuiet);
    NewScripted();
    AddSession();
    api::StartSessionResult r = svc_->runEngine().Start(StartReq("c1"));
    const std::string rt = r.Runtime ? r.Runtime->ID : "";
    Await(rt, [](const model::Runtime& row) { return row.PID.has_value(); });
    harness::Observation ready;
    ready.Seq = 1;
    ready.Kind = harness::KindReady;
    EXPECT_TRUE(adapter_->Quiet()->q->Send(ready));
    Await(rt,
          [](const model::Runtime& row) { return row.Readiness == model::Readiness::kAtPrompt; });
    return rt;
  }
  std::vector<model::Message> GoalNotes() { return Hosts("goal"); }
};

TEST_F(GoalTest, ChecksComeBeforeAnyRunStarts) {
  NewScripted();
  AddSession();
  using A = api::GoalAction;
  struct Case {
    std::string name;
    api::UpdateSessionGoalRequest req;
    bool goals;  // the harness keeps goals
    std::string key, field, words;
  };
  const std::vector<Case> cases = {
      {"no action", GoalReq("g1", A::UNSPECIFIED), true, "session.action_must_set_pause_resume",
       "action", ""},
      {"an unknown action", GoalReq("g1", static_cast<A>(9)), true,
       "session.action_must_set_pause_resume", "action", ""},
      {"SET without an objective", GoalReq("g1", A::SET), true,
       "common.must_1_characters_after_trimming", "objective",
       "objective must be 1 to 4000 characters after trimming"},
      {"SET with white space only", GoalReq("g1", A::SET, " \t\n"), true,
       "common.must_1_characters_after_trimming", "objective", ""},
      {"SET with one character too many", GoalReq("g1", A::SET, std::string(4001, 'o')), true,
       "common.must_1_characters_after_trimming", "objective", ""},
      {"SET with a control character", GoalReq("g1", A::SET, "ship\x01it"), true,
       "common.must_not_contain_control_characters", "objective", ""},
      {"a budget below 1", GoalReq("g1", A::SET, "ship it", 0), true,
       "session.token_budget_must_positive", "token_budget", ""},
      {"PAUSE with a budget", GoalReq("g1", A::PAUSE, std::nullopt, 5), true,
       "session.token_budget_set_resume", "token_budget", ""},
      {"CLEAR with a budget", GoalReq("g1", A::CLEAR, std::nullopt, 5), true,
       "session.token_budget_set_resume", "token_budget", ""},
      {"an objective with PAUSE", GoalReq("g1", A::PAUSE, "ship it"), true, "session.objective_set",
       "objective", ""},
      {"a harness without goals", GoalReq("g1", A::SET, "ship it"), false,
       "session.harness_keeps_no_goal_quav", "",
       "its own /goal, where it has one, is a message: send it (quav session send " +
           std::string(kSession) + " --text \"/goal …\")"},
  };
  for (const Case& c : cases) {
    adapter_->Set(true, true, c.goals);
    try {
      svc_->commands().UpdateGoal(c.req);
      ADD_FAILURE() << c.name;
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.key) << c.name;
      EXPECT_EQ(e.Field(), c.field) << c.name;
      if (!c.words.empty()) {
        EXPECT_THAT(e.Message(), HasSubstr(c.words)) << c.name;
      }
    }
  }
  EXPECT_TRUE(script_->opened.empty());
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_runtime"), 0);
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM receipt"), 0);
}

TEST_F(GoalTest, WhatTheHarnessIsGiven) {
  QuietReady();
  using A = api::GoalAction;
  struct Case {
    std::string name;
    A action;
    std::optional<std::string> objective;
    std::optional<int64_t> budget;
    int64_t setting;
    harness::GoalAction want_action;
    std::string want_objective;
    int64_t want_budget;
  };
  const std::string most(4000, 'o');
  const std::vector<Case> cases = {
      {"SET takes the default budget", A::SET, "  ship it ", std::nullopt, 0, harness::GoalSet,
       "ship it", 200000},
      {"SET takes the setting", A::SET, most, std::nullopt, 5000, harness::GoalSet, most, 5000},
      {"a setting below 1 falls back", A::SET, "ship it", std::nullopt, -3, harness::GoalSet,
       "ship it", 200000},
      {"SET with its own budget", A::SET, "ship it", 42, 5000, harness::GoalSet, "ship it", 42},
      {"RESUME with a budget", A::RESUME, std::nullopt, 7, 5000, harness::GoalResume, "", 7},
      {"RESUME without one", A::RESUME, std::nullopt, std::nullopt, 5000, harness::GoalResume, "",
       0},
      {"PAUSE", A::PAUSE, std::nullopt, std::nullopt, 5000, harness::GoalPause, "", 0},
      {"CLEAR", A::CLEAR, std::nullopt, std::nullopt, 5000, harness::GoalClear, "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SetBudget(c.setting);
    svc_->commands().UpdateGoal(
        GoalReq("g" + std::to_string(++n), c.action, c.objective, c.budget));
    std::vector<harness::GoalChange> got = script_->Changed();
    ASSERT_EQ(got.size(), static_cast<size_t>(n)) << c.name;
    EXPECT_EQ(got.back().Action, c.want_action) << c.name;
    EXPECT_EQ(got.back().Objective, c.want_objective) << c.name;
    EXPECT_EQ(got.back().Budget, c.want_budget) << c.name;
    EXPECT_FALSE(got.back().Automatic) << c.name;
  }
}

TEST_F(GoalTest, ASetIsStoredWithItsNoteAndARetryReplaysWithoutTheHarness) {
  NewScripted();
  AddSession();
  // No run yet: the change starts one and waits for its prompt.
  auto first = CompactPeer::UpdateGoal(*svc_, GoalReq("g1", api::GoalAction::SET, "ship it", 900),
                                       "sessionsendgoal");
  ASSERT_TRUE(first.result.Goal && first.result.Receipt);
  EXPECT_EQ(first.result.Goal->Objective, "ship it");
  EXPECT_EQ(first.result.Goal->TokenBudget.value_or(0), 900);
  EXPECT_EQ(first.result.Receipt->Outcome, api::WriteOutcome::APPLIED);
  ASSERT_TRUE(first.note);
  EXPECT_EQ(first.note->ExtID, "goal:" + Hash8({"g1"}));
  EXPECT_EQ(first.note->HostKind, "goal");
  EXPECT_EQ(first.note->Text, "Goal active: ship it");
  ASSERT_TRUE(Row().Goal);
  EXPECT_EQ(Row().Goal->MessageID, first.note->ID);
  EXPECT_EQ(Receipts("sessionsendgoal"), 1);

  auto again = CompactPeer::UpdateGoal(*svc_, GoalReq("g1", api::GoalAction::SET, "ship it", 900),
                                       "sessionsendgoal");
  ASSERT_TRUE(again.result.Receipt);
  EXPECT_EQ(again.result.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_FALSE(again.note);
  EXPECT_EQ(script_->Changes(), 1);
  try {
    CompactPeer::UpdateGoal(*svc_, GoalReq("g1", api::GoalAction::SET, "ship more", 900),
                            "sessionsendgoal");
    ADD_FAILURE() << "a command id taken for another request";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Code(), api::Code::COMMAND_REUSED);
  }
  EXPECT_EQ(script_->Changes(), 1);
}

TEST_F(GoalTest, AClearRewritesTheGoalNoteAndWithoutAGoalWritesNone) {
  QuietReady();  // no report of the harness's own comes between the changes
  auto none =
      CompactPeer::UpdateGoal(*svc_, GoalReq("g1", api::GoalAction::CLEAR), kSessionReceipts);
  EXPECT_FALSE(none.result.Goal);
  EXPECT_FALSE(none.note);
  ASSERT_TRUE(none.result.Receipt);
  EXPECT_EQ(none.result.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_TRUE(GoalNotes().empty());

  auto set = CompactPeer::UpdateGoal(*svc_, GoalReq("g2", api::GoalAction::SET, "ship it"),
                                     kSessionReceipts);
  ASSERT_TRUE(set.note);
  auto cleared =
      CompactPeer::UpdateGoal(*svc_, GoalReq("g3", api::GoalAction::CLEAR), kSessionReceipts);
  EXPECT_FALSE(cleared.result.Goal);
  EXPECT_FALSE(Row().Goal);
  ASSERT_TRUE(cleared.note);
  EXPECT_EQ(cleared.note->ID, set.note->ID);
  EXPECT_EQ(cleared.note->Text, "Goal cleared: ship it");
  EXPECT_EQ(cleared.note->Args().value_or(std::map<std::string, std::string>{})["status"],
            "cleared");
}

TEST_F(GoalTest, GoalsTurnedOffMarkTheRunUntilTheNextAcceptedChange) {
  NewScripted();
  AddSession();
  const std::string rt = StartReady();
  std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, rt);
  ASSERT_TRUE(run);
  // The echo agent's configuration turns its goals off with a marker in its folder.
  const std::string marker = root_ + "/.echo-goals-off";
  base::WriteFileAtomic(marker, "");
  try {
    svc_->commands().UpdateGoal(GoalReq("g1", api::GoalAction::SET, "ship it"));
    ADD_FAILURE() << "goals that are off took a change";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "session.harness_s_configuration_turned_goals");
    EXPECT_EQ(e.Code(), api::Code::FAILED_PRECONDITION);
  }
  {
    std::lock_guard lock(run->stateMu);
    EXPECT_TRUE(run->goalsKnown);
    EXPECT_TRUE(run->goalsOff);
  }
  EXPECT_TRUE(GoalNotes().empty());
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  // Nothing was stored of the refusal: the same command id is taken now.
  svc_->commands().UpdateGoal(GoalReq("g1", api::GoalAction::SET, "ship it"));
  std::lock_guard lock(run->stateMu);
  EXPECT_FALSE(run->goalsOff);
}

TEST_F(GoalTest, HarnessRefusalsAreWordedAndStoreNothing) {
  NewScripted();
  AddSession();
  StartReady();
  const int64_t receipts = Receipts("session");
  struct Case {
    std::exception_ptr err;
    std::string key, words;
    api::Code code = api::Code::FAILED_PRECONDITION;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(harness::Refusal("goal", "", "no goal is set")),
       "session.harness_refused_goal_change",
       "the harness refused the goal change: no goal is set"},
      {std::make_exception_ptr(base::Error(harness::ErrNotAtPrompt)),
       "session.agent_cannot_take_goal_change", ""},
      {std::make_exception_ptr(base::Error(harness::ErrCannot)),
       "session.harness_does_not_take_goal", "the echo harness does not take this goal change"},
      {std::make_exception_ptr(fail::SessionAgentNotAtPromptYet()),
       "session.agent_not_at_prompt_yet", ""},
      {std::make_exception_ptr(base::Error("the socket closed")),
       "session.goal_change_could_not_sent", "the socket closed", api::Code::UNAVAILABLE},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(script_->mu);
      script_->goalFails = c.err;
    }
    try {
      svc_->commands().UpdateGoal(GoalReq("g1", api::GoalAction::SET, "ship it"));
      ADD_FAILURE() << c.key;
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.key);
      EXPECT_EQ(e.Code(), c.code) << c.key;
      if (!c.words.empty()) {
        EXPECT_THAT(e.Message(), HasSubstr(c.words)) << c.key;
      }
    }
    EXPECT_EQ(Receipts("session"), receipts) << c.key;
    EXPECT_TRUE(GoalNotes().empty()) << c.key;
    EXPECT_FALSE(Row().Goal) << c.key;
  }
}

TEST_F(GoalTest, ARunWithoutGoalsIsRefused) {
  adapter_->Opens(ScriptedAdapter::Runs::kPlain);
  NewScripted();
  AddSession();
  StartReady();
  try {
    svc_->commands().UpdateGoal(GoalReq("g1", api::GoalAction::SET, "ship it"));
    ADD_FAILURE() << "a run without goals took one";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "session.harness_s_adapter_keeps_no");
    EXPECT_THAT(e.Message(), HasSubstr("the echo harness's adapter keeps no goal"));
  }
  EXPECT_EQ(script_->Changes(), 0);
}

}  // namespace
}  // namespace quav::session::service
