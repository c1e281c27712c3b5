// A run's start-up: the handshake, the thread it opens, resumes or forks, and what the opening
// reports.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using ::testing::ElementsAre;
using testing::Peer;

// Fixture in which the test plays codex by hand: peer_ is the run's channel, and each test takes
// the run's requests from it, answers or fails them, and then reads what the run reports from
// obs_. Open returns before the handshake is answered, so the usual order is Open, Init, the
// thread request, then the observations.
class OpenTest : public ::testing::Test {
 protected:
  // Opens a run of the spec on the peer, its rollouts looked for in a home of the test's own.
  std::shared_ptr<harness::Run> Open(RunSpec spec, base::TimeSource* clock = nullptr) {
    spec.Channel = peer_;
    // Fills in only what the test left open, so a spec can still bring its own directory or
    // CODEX_HOME.
    if (spec.WorkingDir.empty()) spec.WorkingDir = tmp_.path();
    if (!spec.Env.count("CODEX_HOME")) spec.Env["CODEX_HOME"] = tmp_.path();
    Adapter a;
    // Null leaves the adapter without a clock of the test's; only the timeout test passes one.
    a.Now = clock;
    run_ = a.Open(base::Context(), spec);
    obs_ = run_->Observations();
    return run_;
  }
  // A rollout of the conversation in the home, so that it counts as kept.
  void Keep(const std::string& id) {
    ::mkdir((tmp_.path() + "/sessions").c_str(), 0700);
    // For "th-old" this writes sessions/rollout-2026-th-old.jsonl. The stream is a temporary, so
    // the file is written and closed by the end of the statement, before any Open that follows.
    std::ofstream(tmp_.path() + "/sessions/rollout-2026-" + id + ".jsonl") << "{}\n";
  }
  // The next request; the goal read that comes before a resume is answered with no goal.
  Json Request() {
    // Takes any message, so a test checks the method itself. Only one goal read is skipped; a
    // second would be returned as the request.
    Json j = peer_->TakeMessage();
    if (j.value("method", "") == "thread/goal/get") {
      peer_->Reply(j, Json::parse(R"({"goal":null})"));
      j = peer_->TakeMessage();
    }
    return j;
  }
  // Plays codex's side of the handshake. The initialized message gets no reply, as startup goes
  // straight on to open the thread.
  void Init() {
    peer_->Reply(peer_->TakeRequest("initialize"), Json::object());
    peer_->TakeRequest("initialized");
  }
  void TearDown() override {
    // Ends runs that a test leaves waiting, such as one whose thread/start was never answered.
    // Null when the test has already closed and dropped its run.
    if (run_) run_->Close();
  }

  // Members are destroyed in reverse order, so the fixture lets go of its run before the peer and
  // the directory that the run was given.
  base::TempDir tmp_;
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
  std::shared_ptr<harness::Run> run_;
  Receiver<Observation> obs_;
};

TEST_F(OpenTest, ANewThreadInModeAsk) {
  RunSpec spec;
  spec.Model = "m1";
  spec.Mode = "ask";
  spec.Trusted = true;
  spec.Assist = Assist{};
  spec.Assist->Instructions = "be brief";
  Open(spec);
  Json init = peer_->TakeRequest("initialize");
  EXPECT_EQ(init["params"], Json::parse(R"({"capabilities":{},
      "clientInfo":{"name":"quav","title":"quav","version":"1"}})"));
  peer_->Reply(init, Json::object());
  EXPECT_FALSE(peer_->TakeRequest("initialized").contains("params"));
  Json start = peer_->TakeRequest("thread/start");
  Json want = Json::parse(R"({"approvalPolicy":"untrusted","approvalsReviewer":"user",
      "developerInstructions":"be brief","model":"m1","sandbox":"danger-full-access"})");
  // The directory differs from run to run, so the members that hold it are added to the fixed text
  // here.
  want["cwd"] = tmp_.path();
  want["config"]["projects"][tmp_.path()]["trust_level"] = "trusted";
  // Compares the whole object, so a parameter too many fails as surely as one missing.
  EXPECT_EQ(start["params"], want);
  peer_->Reply(start, Json::parse(R"({"thread":{"id":"th1","cliVersion":"0.169.0",
      "path":"/r/rollout-th1.jsonl"},"model":"m1","reasoningEffort":"high",
      "approvalPolicy":"untrusted","sandbox":{"type":"dangerFullAccess"}})"));
  std::vector<Observation> os = testing::Until(obs_, KindReady);
  // There is no KindWarning, because policy and sandbox both match what mode "ask" requested.
  ASSERT_THAT(testing::Kinds(os), ElementsAre(KindConversation, KindSettings, KindGoal, KindReady));
  EXPECT_EQ(os[0].Conversation, "th1");
  EXPECT_EQ(os[1].Model, "m1");
  EXPECT_EQ(os[1].Effort, "high");
  EXPECT_EQ(os[1].Version, "0.169.0");
  EXPECT_EQ(os[1].Mode, "untrusted/danger-full-access");
  // A KindGoal without a goal: the new thread starts with none.
  EXPECT_FALSE(os[2].Goal);
  auto* s = dynamic_cast<AppServerRun*>(run_.get());
  // startup writes these fields under mu on its own path, so the test reads them under the same
  // lock.
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->thread, "th1");
  EXPECT_EQ(s->rollout, "/r/rollout-th1.jsonl");
  EXPECT_EQ(s->sandbox, "dangerFullAccess");
}

TEST_F(OpenTest, ModeEditsSendsNoPolicy) {
  RunSpec spec;
  spec.Mode = "edits";
  Open(spec);
  Init();
  Json start = peer_->TakeRequest("thread/start");
  // Both are missing because codexMode has nothing for "edits"; config is missing because the spec
  // is not marked trusted.
  EXPECT_FALSE(start["params"].contains("approvalPolicy"));
  EXPECT_FALSE(start["params"].contains("sandbox"));
  EXPECT_FALSE(start["params"].contains("config"));
}

TEST_F(OpenTest, WhatTheThreadRunsWithDiffersFromTheMode) {
  // Each case answers thread/start with settings of its own and checks both texts made from them.
  // In "plan" the structured policy reads as "granular" and differs from "never", while the
  // sandbox matches, so only the policy is named. "bypass" differs in both, which are joined by
  // "and". In "edits" the null policy and the unknown sandbox type both come out empty.
  struct Case {
    const char* mode;
    const char* reply;
    const char* settings;
    // Empty where no warning is expected.
    const char* warning;
  } cases[] = {
      {"plan",
       R"({"thread":{"id":"t"},"approvalPolicy":{"granular":{}},"sandbox":{"type":"readOnly"}})",
       "granular/read-only",
       "codex runs this conversation with the approval policy granular, not never, so what it asks "
       "you about may not be what this session's mode says."},
      {"ask",
       R"({"thread":{"id":"t"},"approvalPolicy":"untrusted","sandbox":{"type":"workspaceWrite"}})",
       "untrusted/workspace-write",
       "codex runs this conversation with the sandbox workspace-write, not danger-full-access, so "
       "what it asks you about may not be what this session's mode says."},
      {"bypass",
       R"({"thread":{"id":"t"},"approvalPolicy":"on-request","sandbox":{"type":"readOnly"}})",
       "on-request/read-only",
       "codex runs this conversation with the approval policy on-request, not never and the "
       "sandbox read-only, not danger-full-access, so what it asks you about may not be what this "
       "session's mode says."},
      {"edits", R"({"thread":{"id":"t"},"approvalPolicy":null,"sandbox":{"type":"odd"}})", "", ""},
  };
  for (const Case& c : cases) {
    // A new peer for each case, so that no message of the previous run is left to be taken by this
    // one.
    peer_ = std::make_shared<Peer>();
    RunSpec spec;
    spec.Mode = c.mode;
    Open(spec);
    Init();
    peer_->Reply(peer_->TakeRequest("thread/start"), Json::parse(c.reply));
    std::vector<Observation> os = testing::Until(obs_, KindReady);
    // Guards os[1], the settings, which come right after the conversation.
    ASSERT_GE(os.size(), 2u) << c.mode;
    EXPECT_EQ(os[1].Mode, c.settings) << c.mode;
    // Stays empty when no warning arrives, which is what the "edits" case expects.
    std::string warned;
    for (const Observation& o : os) {
      if (o.Kind == KindWarning) warned = o.Text;
    }
    EXPECT_EQ(warned, c.warning) << c.mode;
    run_->Close();
    // Dropped after closing, so TearDown does not close the last case's run again.
    run_.reset();
  }
}

TEST_F(OpenTest, AResumeOfTheSameThreadReportsNoGoal) {
  Keep("th-old");
  RunSpec spec;
  spec.Resume = "th-old";
  Open(spec);
  Init();
  Json resume = Request();
  EXPECT_EQ(resume["method"], "thread/resume");
  EXPECT_EQ(resume["params"]["threadId"], "th-old");
  EXPECT_EQ(resume["params"]["excludeTurns"], true);
  peer_->Reply(resume, Json::parse(R"({"thread":{"id":"th-old"}})"));
  // The goal read before the resume reports the thread's goal (none); the opening, of the same
  // thread, none again.
  EXPECT_THAT(testing::Kinds(testing::Until(obs_, KindReady)),
              ElementsAre(KindGoal, KindConversation, KindSettings, KindReady));
}

TEST_F(OpenTest, AResumeWithoutItsRolloutStartsAfresh) {
  Keep("th-old");
  RunSpec spec;
  spec.Resume = "th-old";
  Open(spec);
  Init();
  // openThread looks for "no rollout found" in the error's text, so the wording matters here, not
  // the code. It then goes on to thread/start with no word of the failure.
  peer_->Fail(Request(), -32600, "no rollout found for thread id th-old");
  Json start = peer_->TakeRequest("thread/start");
  peer_->Reply(start, Json::parse(R"({"thread":{"id":"th-new"}})"));
  std::vector<Observation> os = testing::Until(obs_, KindReady);
  // The first goal comes from the read before the resume; the second is startup's own, since
  // th-new is not the thread that was asked for.
  ASSERT_THAT(testing::Kinds(os),
              ElementsAre(KindGoal, KindConversation, KindSettings, KindGoal, KindReady));
  EXPECT_EQ(os[1].Conversation, "th-new");
}

TEST_F(OpenTest, AnArchivedConversationIsNotContinued) {
  Keep("th-old");
  RunSpec spec;
  spec.Resume = "th-old";
  spec.Unarchive = true;
  Open(spec);
  Init();
  // The failed unarchive does not end the start: the goal read and the resume still follow, and
  // Request takes both.
  peer_->Fail(peer_->TakeRequest("thread/unarchive"), -32600, "cannot unarchive");
  peer_->Fail(Request(), -32600, "thread th-old is archived");
  std::vector<Observation> os = testing::Until(obs_, KindRuntimeFailed);
  // The archive notice is emitted before the error is rethrown, so it precedes the failure. No
  // conversation is reported, as no thread was opened.
  ASSERT_THAT(testing::Kinds(os),
              ElementsAre(KindGoal, KindConversationArchived, KindRuntimeFailed));
  EXPECT_EQ(os[1].Conversation, "th-old");
  EXPECT_THAT(os[1].Text, ::testing::StartsWith("codex has this conversation in its archive"));
  // The unarchive's failure is told only now, beside the start's.
  EXPECT_EQ(os[2].Error,
            "codex: thread/resume: thread th-old is archived (thread/unarchive: cannot unarchive)");
}

TEST_F(OpenTest, AFork) {
  Keep("th-src");
  RunSpec spec;
  // Set to show that the fork wins: the first request after the handshake is thread/fork, with no
  // goal read or resume for this id.
  spec.Resume = "ignored";
  spec.Fork = Fork{"th-src", "turn-3"};
  Open(spec);
  Init();
  Json fork = peer_->TakeRequest("thread/fork");
  EXPECT_EQ(fork["params"]["threadId"], "th-src");
  EXPECT_EQ(fork["params"]["lastTurnId"], "turn-3");
  EXPECT_EQ(fork["params"]["excludeTurns"], true);
  peer_->Fail(fork, -32600, "no rollout found");
  // The very next observation is the failure, so the missing rollout led to no new conversation.
  Observation o = testing::Next(obs_);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, std::string("codex: ") + ErrNoForkRecord.text);
}

TEST_F(OpenTest, FailuresOfTheStartUp) {
  // A thread reply without an id.
  Open(RunSpec{});
  Init();
  // The thread is present but has no id, so startup throws before it builds its batch, and the
  // failure is the first thing reported.
  peer_->Reply(peer_->TakeRequest("thread/start"), Json::parse(R"({"thread":{}})"));
  Observation o = testing::Next(obs_);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "codex: codex named no thread");
  run_->Close();

  // No answer to initialize within the wait.
  base::FakeTime clock(base::Time{});
  // The second run gets a peer of its own, apart from whatever passed over the first.
  peer_ = std::make_shared<Peer>();
  Open(RunSpec{}, &clock);
  peer_->TakeRequest("initialize");
  // Waits until the run is asleep on the fake clock; advancing any earlier could move the time
  // before the wait had begun, and it would then never run out.
  clock.AwaitSleepers(1);
  // Exactly the 10s that the error text names, with no real time spent.
  clock.Advance(10 * base::kSecond);
  o = testing::Next(obs_);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "codex: initialize: codex did not answer within 10s");
  // The clock is a local of this test and is gone before TearDown runs, so the run that was given
  // a pointer to it is closed and dropped here.
  run_->Close();
  run_.reset();
}

}  // namespace
}  // namespace quav::session::harness::codex
