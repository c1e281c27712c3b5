/*
 * Drives both ways of compacting, CompactSession for a person and Compact for the secretary,
 * against a scripted harness. A test sets what the adapter can do, brings a session to the wanted
 * state, gives the command, then compares three things: the refusal's key, how often the harness
 * was asked, and the notes, receipts and runtime rows in the store. A compaction ends after its
 * call has returned, so tests wait for the note or the row before the next step. Where a command
 * has to wait for a run to reach its prompt, it runs on a task of its own while the test plays the
 * harness or moves the clock.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/module/session/service/compact_testing.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/sessions.h"

namespace quav::session::service {
namespace {

using ::testing::HasSubstr;

// The command id picks both the receipt a retry finds and the key of the note. Using one again
// asks for a replay, unless the earlier call was refused and so left no receipt.
api::CompactSessionRequest CompactReq(const std::string& command,
                                      std::optional<std::string> instructions = std::nullopt,
                                      const std::string& id = kSession) {
  api::CompactSessionRequest r;
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  r.WriteMeta->CommandID = command;
  r.ID = id;
  r.Instructions = std::move(instructions);
  return r;
}

// The refusal's key, or empty when the call succeeded.
std::string Refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return KeyOf(std::current_exception());
  }
  return "";
}

// n counts copies, not bytes: "é" 4000 times is 4000 code points but 8000 bytes of UTF-8.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class CompactTest : public ScriptedTest {
 protected:
  // Stricter than the command, which looks at Readiness and Stopped but not at State.
  static bool AtPrompt(const model::Runtime& rt) {
    return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
  }
  std::vector<model::Message> Compactions() { return Hosts("compaction"); }
  // The outcome of the session's compaction note with the key, waiting until it is no longer
  // running.
  std::string Outcome(const std::string& key) {
    std::string outcome;
    Until(
        [&] {
          for (const model::Message& m : Compactions()) {
            if (m.ExtID != key) continue;
            // A note without arguments or without an outcome reads as an empty string, which the
            // condition below treats as not ended, the same as no note with this key.
            outcome = m.Args().value_or(std::map<std::string, std::string>{})["outcome"];
          }
          return !outcome.empty() && outcome != "running";
        },
        "the compaction " + key + " ended");
    return outcome;
  }
  // A session that ran before and left a conversation to resume, with no live runtime.
  void RanBefore(const std::string& conversation) {
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = "rt_00000000000000000000000000000009";
      rt.SessionID = kSession;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kExited;
      dal::InsertRuntime(tx, rt);
      model::Session s = *dal::GetSession(tx, kSession);
      // The session points at the exited run, so a test can tell that a new one was started by
      // RuntimeID no longer being this id.
      s.RuntimeID = rt.ID;
      s.Generation = rt.Generation;
      dal::UpdateSession(tx, s);
      dal::SetHarnessConversation(tx, kSession, conversation);
    });
  }
  // Runs the compaction on a task of its own; the future holds its result or refusal.
  std::future<api::CompactSessionResult> Later(const std::string& command) {
    // The command is copied because the caller's string may be gone before the task runs. The
    // future's destructor waits for the task, so a test that leaves early still holds the service
    // until the command returns.
    return std::async(std::launch::async, [this, command] {
      return svc_->commands().CompactSession(CompactReq(command));
    });
  }
  // Takes the future's one result: get() rethrows what the task threw and cannot be called a
  // second time.
  std::string RefusalOf(std::future<api::CompactSessionResult>& f) {
    return Refusal([&] { f.get(); });
  }
};

TEST_F(CompactTest, InstructionsAreTrimmedAndHeldToTheirLength) {
  NewScripted();
  AddSession();
  const std::string rt = StartReady();
  struct Case {
    std::string name, text;
    bool takes;  // the harness takes instructions
    std::string key, given;
  };
  const std::string most = Repeat("é", 4000);  // code points, not bytes
  // The first text has 3 + 4000 + 2 = 4005 code points and passes because trimming comes before
  // counting; the second has 4001 and is refused. White space alone trims to nothing, so even a
  // harness that takes no instructions accepts it.
  const std::vector<Case> cases = {
      {"exactly the most after trimming", "  \n" + most + "\t ", true, "", most},
      {"one more", most + "x", true, "session.instructions_must_at_most_characters", ""},
      {"white space only counts as none", " \t\n ", false, "", ""},
      {"instructions the harness does not take", "be brief", false,
       "session.harness_takes_no_compaction_instructions", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    adapter_->Set(true, c.takes, true);
    // The script's count runs on over the cases, so each one is compared with the count just
    // before it.
    const int before = script_->Compacts();
    const std::string command = "cp" + std::to_string(++n);
    EXPECT_EQ(Refusal([&] { svc_->commands().CompactSession(CompactReq(command, c.text)); }), c.key)
        << c.name;
    if (!c.key.empty()) {
      EXPECT_EQ(script_->Compacts(), before) << c.name;
      continue;
    }
    ASSERT_EQ(script_->Compacts(), before + 1) << c.name;
    EXPECT_EQ(script_->instructions.back(), c.given) << c.name;
    // All cases share one run. The next is refused unless the runtime row is back at the prompt,
    // so both the note's end and the row are awaited.
    Outcome("compact:" + Hash8({command}));
    Await(rt, AtPrompt);
  }
}

TEST_F(CompactTest, TheNoteRunsUntilTheOutcomeAndARetryReplaysWithoutTheHarness) {
  NewScripted();
  AddSession();
  const std::string rt = StartReady();
  api::CompactSessionResult first =
      svc_->commands().CompactSession(CompactReq("cp1", "keep the plan"));
  ASSERT_TRUE(first.Message && first.Receipt);
  // The result is packed as the note is written, so it says running however soon the harness ends
  // the compaction.
  EXPECT_EQ(first.Message->Text, "Compacting the context.");
  EXPECT_EQ(first.Message->HostKind.value_or(""), "compaction");
  EXPECT_EQ(first.Message->HostArgs.value_or(std::map<std::string, std::string>{})["outcome"],
            "running");
  EXPECT_EQ(first.Receipt->CommandID, "cp1");
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);

  // The harness's report rewrites the same note.
  const std::string key = "compact:" + Hash8({"cp1"});
  EXPECT_NE(Outcome(key), "running");
  std::vector<model::Message> notes = Compactions();
  ASSERT_EQ(notes.size(), 1u);
  // The same message id shows that the outcome was written into the note the caller already holds,
  // not added as a second one.
  EXPECT_EQ(notes[0].ID, first.Message->ID);
  EXPECT_NE(notes[0].Text, "Compacting the context.");

  // The receipt is looked up before the session or its prompt is read, so this retry does not need
  // to wait for the agent.
  api::CompactSessionResult again =
      svc_->commands().CompactSession(CompactReq("cp1", "keep the plan"));
  ASSERT_TRUE(again.Message && again.Receipt);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Message->ID, first.Message->ID);
  EXPECT_EQ(script_->Compacts(), 1);
  EXPECT_EQ(Compactions().size(), 1u);

  // The receipt also holds the request's payload. The same id with other instructions does not
  // match it and is refused instead of replayed.
  try {
    svc_->commands().CompactSession(CompactReq("cp1", "another summary"));
    ADD_FAILURE() << "a command id taken for another request";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Code(), api::Code::COMMAND_REUSED);
  }
  // The slash command's receipts are its own: the same id there is a new compaction.
  Await(rt, AtPrompt);
  // Receipts are kept by module and command id together, so under this module nothing is found for
  // "cp1" and the harness is asked a second time.
  api::CompactSessionResult slash =
      CompactPeer::Compact(*svc_, CompactReq("cp1", "keep the plan"), "sessionsendcompact");
  ASSERT_TRUE(slash.Receipt);
  EXPECT_EQ(slash.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(script_->Compacts(), 2);
}

// With no live run the command starts one and blocks until its row is at the prompt. It therefore
// runs on another task while this one sends the ready observation.
TEST_F(CompactTest, ASessionWithoutARunIsStartedResumingAndCompactedAtItsPrompt) {
  adapter_->Opens(ScriptedAdapter::Runs::kQuiet);
  NewScripted();
  AddSession();
  RanBefore("conv-1");
  std::future<api::CompactSessionResult> done = Later("cp1");
  // The started run reaches its prompt only when its harness says so.
  std::string rt;
  Until(
      [&] {
        rt = Row().RuntimeID;
        return rt != "rt_00000000000000000000000000000009" && Runtime(rt).PID;
      },
      "the compaction started the session");
  std::shared_ptr<QuietRun> quiet = adapter_->Quiet();
  ASSERT_TRUE(quiet);
  // The run has been opened but has not reported its prompt, so the compaction must not have been
  // given yet.
  EXPECT_EQ(script_->Compacts(), 0);
  harness::Observation ready;
  ready.Seq = 1;
  ready.Kind = harness::KindReady;
  // Without this the command would wait out its start limit and throw from get() below.
  ASSERT_TRUE(quiet->q->Send(ready));

  api::CompactSessionResult r = done.get();
  ASSERT_TRUE(r.Receipt);
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  ASSERT_EQ(script_->opened.size(), 1u);
  EXPECT_EQ(script_->opened[0].Resume, "conv-1");
  EXPECT_EQ(script_->Compacts(), 1);
  // The start is recorded under the module name with "start" added, which lets one command id
  // serve both writes without a clash.
  EXPECT_EQ(Receipts("sessionstart"), 1);  // the start is a write of its own
  EXPECT_EQ(Runtime(rt).Readiness, model::Readiness::kBusy);
  std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, rt);
  ASSERT_TRUE(run);
  // The quiet run reports no end, so the mark and the key set before the harness was asked are
  // still there. Both are read under the lock they are written under.
  std::lock_guard lock(run->stateMu);
  EXPECT_TRUE(run->compacting);
  EXPECT_EQ(run->compaction, "compact:" + Hash8({"cp1"}));
}

TEST_F(CompactTest, AStartedRunHeldOnItsFolderTrustIsRefusedAtOnce) {
  adapter_->Opens(ScriptedAdapter::Runs::kQuiet);
  NewScripted(&clock_);  // the start wait cannot run out: the clock does not move
  AddSession();
  std::function<void()> keep = Keep(kSession);
  std::future<api::CompactSessionResult> done = Later("cp1");
  const std::string rt = CurrentRuntime();
  // Waiting for the process id first keeps the start's own write from putting it back after the
  // reset below.
  Await(rt, [](const model::Runtime& r) { return r.PID.has_value(); });
  // The run waits on the person's trust: no process of its own, an open folder-trust request.
  st_->Commit([&](store::Tx& tx) {
    // The cleared process id and the open request go in one commit, so the waiting command cannot
    // read one without the other.
    model::Runtime row = *dal::GetRuntime(tx, rt);
    row.PID.reset();
    dal::UpdateRuntime(tx, row);
    model::Request q;
    q.ID = "rq_00000000000000000000000000000001";
    q.SessionID = kSession;
    q.RuntimeID = rt;
    q.ExtID = "host:folder-trust";
    q.Kind = "folder_trust";
    q.State = model::RequestState::kOpen;
    q.Seq = dal::NextSeq(tx, kSession);
    dal::InsertRequest(tx, q);
  });
  // The command sleeps until a status change. The rows were written straight to the store, so the
  // change has to be announced by hand.
  CompactPeer::Notify(*svc_, kSession);
  EXPECT_EQ(RefusalOf(done), "session.session_waits_you_trust_folder");
  EXPECT_EQ(script_->Compacts(), 0);
  EXPECT_TRUE(Compactions().empty());
  keep();
}

TEST_F(CompactTest, AStartedRunNotAtItsPromptIsRefusedAfterTheStartWait) {
  adapter_->Opens(ScriptedAdapter::Runs::kQuiet);
  NewScripted(&clock_);
  AddSession();
  std::function<void()> keep = Keep(kSession);
  // Counted before the command begins, so that one more sleeper means the command has set its own
  // time limit.
  const int others = clock_.Sleepers();
  std::future<api::CompactSessionResult> done = Later("cp1");
  Await(CurrentRuntime(), [](const model::Runtime& r) { return r.PID.has_value(); });
  // The limit counts from the moment it is set. Were the clock moved first, the limit would fall
  // at 40 seconds instead of 20, and the command would never return.
  clock_.AwaitSleepers(others + 1);
  // Equals the start wait in the service; a change there needs the same change here and in the
  // message checked below.
  clock_.Advance(20 * base::kSecond);
  try {
    done.get();
    ADD_FAILURE() << "compacted a run that never reached its prompt";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "session.session_started_but_not_at");
    EXPECT_THAT(e.Message(), HasSubstr("after 20s;"));
  }
  EXPECT_EQ(script_->Compacts(), 0);
  keep();
}

TEST_F(CompactTest, ARunNotAtItsPromptIsRefusedWithNothingWritten) {
  NewScripted();
  AddSession();
  const std::string rt = StartReady();
  // Taken after the start, which leaves a receipt of its own, so that only the refused compactions
  // are measured.
  const size_t messages = Messages().size();
  const int64_t receipts = Receipts("session");
  struct Case {
    model::Readiness readiness;
    bool stopped;
    std::string key;
  };
  // The last case is at its prompt and still refused, because the stopped flag is checked before
  // the readiness.
  const std::vector<Case> cases = {
      {model::Readiness::kBusy, false, "session.turn_runs_compact_once_ends"},
      {model::Readiness::kWaiting, false, "session.turn_runs_compact_once_ends"},
      {model::Readiness::kUnknown, false, "session.agent_not_at_prompt_yet"},
      {model::Readiness::kAtPrompt, true, "session.session_s_runtime_stopping_nothing"},
  };
  for (const Case& c : cases) {
    st_->Commit([&](store::Tx& tx) {
      model::Runtime row = *dal::GetRuntime(tx, rt);
      row.Readiness = c.readiness;
      row.Stopped = c.stopped;
      dal::UpdateRuntime(tx, row);
    });
    EXPECT_EQ(Refusal([&] { svc_->commands().CompactSession(CompactReq("cp1")); }), c.key);
    EXPECT_EQ(script_->Compacts(), 0) << c.key;
    EXPECT_EQ(Messages().size(), messages) << c.key;
    EXPECT_EQ(Receipts("session"), receipts) << c.key;
  }
  // Nothing was kept of the refusals: the same command id compacts once the agent is back.
  st_->Commit([&](store::Tx& tx) {
    model::Runtime row = *dal::GetRuntime(tx, rt);
    row.Readiness = model::Readiness::kAtPrompt;
    row.Stopped = false;
    dal::UpdateRuntime(tx, row);
  });
  EXPECT_EQ(Refusal([&] { svc_->commands().CompactSession(CompactReq("cp1")); }), "");
  EXPECT_EQ(script_->Compacts(), 1);
}

TEST_F(CompactTest, AHarnessFailureLeavesNoMarkNoNoteAndNoReceipt) {
  NewScripted();
  AddSession();
  const std::string rt = StartReady();
  std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, rt);
  ASSERT_TRUE(run);
  struct Case {
    std::exception_ptr err;
    std::string key;
  };
  // The first two errors are recognised by what they wrap and get a refusal of their own. The
  // third is already a refusal and passes unchanged; the fourth is unknown, so it is worded as a
  // failed compaction that quotes its cause.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(base::Error(harness::ErrNotAtPrompt)),
       "session.agent_not_at_prompt_nothing"},
      {std::make_exception_ptr(base::Error(harness::ErrCannot)),
       "session.harness_takes_no_compaction_instructions"},
      {std::make_exception_ptr(fail::SessionAgentNotAtPromptYet()),
       "session.agent_not_at_prompt_yet"},
      {std::make_exception_ptr(base::Error("the pipe broke")), "session.agent_could_not_compact"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(script_->mu);
      script_->compactFails = c.err;
    }
    try {
      svc_->commands().CompactSession(CompactReq("cp1", "brief"));
      ADD_FAILURE() << c.key;
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.key);
      if (c.key == "session.agent_could_not_compact") {
        EXPECT_EQ(e.Code(), api::Code::UNAVAILABLE);
        EXPECT_THAT(e.Message(), HasSubstr("the pipe broke"));
      }
    }
    {
      // The mark is set before the harness is asked, so a failure has to take back both the flag
      // and the key.
      std::lock_guard lock(run->stateMu);
      EXPECT_FALSE(run->compacting) << c.key;
      EXPECT_TRUE(run->compaction.empty()) << c.key;
    }
    EXPECT_TRUE(Compactions().empty()) << c.key;
    // The row turns busy in the same commit that writes the note, and a failed give never gets
    // that far.
    EXPECT_EQ(Runtime(rt).Readiness, model::Readiness::kAtPrompt) << c.key;
  }
  {
    std::lock_guard lock(script_->mu);
    script_->compactFails = nullptr;
  }
  EXPECT_EQ(Refusal([&] { svc_->commands().CompactSession(CompactReq("cp1", "brief")); }), "");
  EXPECT_EQ(Compactions().size(), 1u);
}

// The active session has no run, so a compaction let through would first start one. The checks at
// the end use this: nothing opened and no runtime row means each refusal came before the start.
TEST_F(CompactTest, RequestsRefusedBeforeAnyHarnessOrStart) {
  NewScripted();
  AddSession();
  AddSession("se_00000000000000000000000000000002", model::State::kArchived);
  struct Case {
    std::string name;
    api::CompactSessionRequest req;
    bool compacts, instructions;
    std::string key, field;
  };
  api::CompactSessionRequest no_meta = CompactReq("cp1");
  no_meta.WriteMeta.reset();
  const std::vector<Case> cases = {
      {"no command id", no_meta, true, true, "common.write_meta_command_id_required",
       "write_meta.command_id"},
      {"a malformed id", CompactReq("cp1", std::nullopt, "se/1"), true, true,
       "common.must_1_128_characters_letters", "id"},
      {"an archived session",
       CompactReq("cp1", std::nullopt, "se_00000000000000000000000000000002"), true, true,
       "session.only_active_session_compacted", "state"},
      {"a harness that does not compact", CompactReq("cp1"), false, false,
       "session.harness_does_not_compact_context", ""},
      {"instructions for a harness without them", CompactReq("cp1", "brief"), true, false,
       "session.harness_takes_no_compaction_instructions", "instructions"},
      {"a missing session", CompactReq("cp1", std::nullopt, "se_00000000000000000000000000000003"),
       true, true, "session.no_session_device", ""},
  };
  for (const Case& c : cases) {
    adapter_->Set(c.compacts, c.instructions, true);
    try {
      svc_->commands().CompactSession(c.req);
      ADD_FAILURE() << c.name;
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.key) << c.name;
      // An empty field in a case means that the refusal's field is not checked.
      if (!c.field.empty()) {
        EXPECT_EQ(e.Field(), c.field) << c.name;
      }
    }
  }
  EXPECT_TRUE(script_->opened.empty());
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_runtime"), 0);
}

// The adapter's features still allow compaction, but the run it opens offers no compactor. That
// shows only once the run is at hand, and each road words it with a refusal of its own.
TEST_F(CompactTest, ARunThatCannotCompactIsRefusedOnBothRoads) {
  adapter_->Opens(ScriptedAdapter::Runs::kPlain);
  NewScripted();
  AddSession();
  StartReady();
  EXPECT_EQ(Refusal([&] { svc_->commands().CompactSession(CompactReq("cp1")); }),
            "session.harness_s_adapter_does_not");
  EXPECT_EQ(Refusal([&] { svc_->commands().Compact(kSession); }),
            "session.harness_s_adapter_does_not_2");
  EXPECT_TRUE(Compactions().empty());
}

TEST_F(CompactTest, TheSecretaryCompactsAtOnceWithoutANoteOfItsOwn) {
  NewScripted();
  AddSession();
  // Unlike CompactSession, this road starts no run for a session without one; it refuses.
  EXPECT_EQ(Refusal([&] { svc_->commands().Compact(kSession); }),
            "session.session_has_no_live_runtime_2");
  const std::string rt = StartReady();
  SetReadiness(rt, model::Readiness::kBusy);
  EXPECT_EQ(Refusal([&] { svc_->commands().Compact(kSession); }), "session.agent_not_at_prompt");
  SetReadiness(rt, model::Readiness::kAtPrompt);

  svc_->commands().Compact(kSession);
  ASSERT_EQ(script_->Compacts(), 1);
  EXPECT_EQ(script_->instructions[0], "");
  EXPECT_EQ(Receipts("session"), 1);  // the start's alone
  // The note the harness's compaction turn gets is keyed by its observation.
  Until(
      [&] {
        std::vector<model::Message> notes = Compactions();
        return notes.size() == 1 && notes[0].Text != "Compacting the context.";
      },
      "the compaction's note ended");
  // Compact sets the compacting mark but no key, so the note does not get a "compact:" key.
  // Finding the prefix at position 0 means that the key begins with it.
  EXPECT_EQ(Compactions()[0].ExtID.rfind("obs:compaction:", 0), 0u);
}

}  // namespace
}  // namespace quav::session::service
