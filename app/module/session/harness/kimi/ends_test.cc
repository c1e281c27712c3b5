// How turns end: Kimi's reply to the prompt, the course of a compaction, and what the end of a
// turn reports with it.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/harness/kimi/kimi_testing.h"
#include "app/module/session/harness/kimi/run.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using testing::Chunk;
using testing::Kinds;
using testing::Next;
using testing::Rig;
using testing::Until;

// Checks which end each reply, error or compaction text gives a turn, and what is reported around
// it. Two tests call the text helpers directly; the others drive a whole run through a Rig, whose
// peer plays Kimi and whose clock is moved by hand. The usual course is to ready the rig, open a
// turn, take its session/prompt request, send updates and a reply, then read observations up to
// KindReady, which follows every finished turn. Tests that look at the run's own fields take its
// lock first.
Json EndTurn() { return Json{{"stopReason", "end_turn"}}; }

// Several rows fit more than one pattern and so pin the order: the text with both "context window"
// and 429 must give EndContextFull, and the expired key text must miss the anchored first pattern
// and reach EndCredentials.
TEST(EndsTest, Classify) {
  struct Row {
    const char* text;
    EndReason want;
  };
  for (const Row& r : {
           Row{"Authentication required", EndSignedOut},
           Row{"Authentication required: the key expired", EndCredentials},
           Row{"the context window is full (HTTP 429)", EndContextFull},
           Row{"HTTP 429 from provider", EndLimited},
           Row{"Insufficient balance", EndLimited},
           Row{"401 Unauthorized", EndCredentials},
           Row{"invalid API-key", EndCredentials},
           Row{"model kimi-x was not found", EndModel},
           Row{"Unknown model kimi-x", EndModel},
           Row{"connect ECONNREFUSED 127.0.0.1:443", EndUnreachable},
           Row{"something broke", EndOther},
           Row{"", EndOther},
       }) {
    EXPECT_EQ(classify(r.text), r.want) << r.text;
  }
}

TEST(EndsTest, CompactNumbers) {
  // The summary is found in the middle of the text, and commas are dropped: "123,456" becomes
  // 123456.
  EXPECT_EQ(compactNumbers("Compaction completed.\nMessages compacted: 1,204\n- Tokens before: "
                           "123,456\n- Tokens after: 7,890\n"),
            std::make_pair(int64_t{123456}, int64_t{7890}));
  EXPECT_EQ(compactNumbers("Compaction completed."), std::make_pair(int64_t{0}, int64_t{0}));
  // Too large for an int64, the first figure is held at INT64_MAX, and the one after it is still
  // read.
  EXPECT_EQ(compactNumbers("Messages compacted: 1\n- Tokens before: 99999999999999999999999\n- "
                           "Tokens after: 1"),
            std::make_pair(INT64_MAX, int64_t{1}));
}

// Kimi's reply to a prompt, and the end it gives the turn.
TEST(EndsTest, ReplyEnds) {
  // `kind`, `end` and `error` describe the observation just before KindReady; `result` decides
  // whether the peer replies or fails the prompt.
  struct Case {
    const char* name;
    bool say;      // Kimi says a word first
    Json result;   // the reply's result, or null for an error reply
    int64_t code;  // the error reply's code
    std::string message, details;
    ObservationKind kind;
    EndReason end;
    std::string error;
  };
  // Shared by the two rows where Kimi says nothing: a plain end_turn, and a result with no
  // readable stop reason, which is treated alike.
  const std::string noReply =
      "kimi: the turn ended with no reply: Kimi does not say over its ACP why a model call "
      "failed (its log, under KIMI_CODE_HOME/logs, does)";
  const std::vector<Case> cases = {
      {"end_turn after a word", true, EndTurn(), 0, "", "", KindTurnEnded, EndCompleted, ""},
      {"no stop reason after a word", true, Json::object(), 0, "", "", KindTurnEnded, EndCompleted,
       ""},
      {"end_turn with nothing said", false, EndTurn(), 0, "", "", KindTurnFailed, EndOther,
       noReply},
      {"a result that is no object", false, Json("x"), 0, "", "", KindTurnFailed, EndOther,
       noReply},
      {"refusal", true, Json{{"stopReason", "refusal"}}, 0, "", "", KindTurnFailed, EndRefused,
       "kimi: the provider refused the request, or a hook of Kimi's blocked it"},
      {"cancelled by nobody", true, Json{{"stopReason", "cancelled"}}, 0, "", "", KindTurnFailed,
       EndStopped, "interrupted"},
      {"max_tokens", true, Json{{"stopReason", "max_tokens"}}, 0, "", "", KindTurnFailed, EndOther,
       "kimi: the model's reply reached its token limit"},
      {"max_turn_requests", false, Json{{"stopReason", "max_turn_requests"}}, 0, "", "",
       KindTurnFailed, EndOther, "kimi: the turn reached its limit of model requests"},
      {"another stop reason", true, Json{{"stopReason", "paused"}}, 0, "", "", KindTurnFailed,
       EndOther, "kimi: the turn ended paused"},
      {"error: signed out", false, nullptr, -32000, "Authentication required", "", KindTurnFailed,
       EndSignedOut, "kimi: Authentication required"},
      {"error with details", false, nullptr, -32000, "Provider error", "rate limit reached",
       KindTurnFailed, EndLimited, "kimi: Provider error: rate limit reached"},
      {"error with a code only", false, nullptr, -32603, "", "", KindTurnFailed, EndOther,
       "kimi: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so every turn is its run's first and has the id t1.
    Rig rig;
    rig.Ready();
    Json prompt = rig.Prompt();
    // This word is what sets a completed turn apart from the no-reply failure, with the same
    // end_turn.
    if (c.say) rig.peer->Update(Chunk("hi"));
    // A null result selects an error reply; details, when given, follow the message after a colon
    // in the turn's error.
    if (c.result.is_null()) {
      rig.peer->Fail(prompt, c.code, c.message, c.details);
    } else {
      rig.peer->Reply(prompt, c.result);
    }
    std::vector<Observation> os = Until(rig.obs, KindReady);
    ASSERT_GE(os.size(), 2u);
    // finishLocked sends the turn's end and then KindReady, so the end is second from last
    // whatever messages came before.
    const Observation& end = os[os.size() - 2];
    EXPECT_EQ(end.Kind, c.kind);
    EXPECT_EQ(end.End, c.end);
    EXPECT_EQ(end.Error, c.error);
    EXPECT_EQ(end.TurnID, "t1");
  }
}

// A prompt refused with -32600 must leave `awaiting` as well as end its turn; promptReplyLocked
// calls unawaitLocked for this code alone.
TEST(EndsTest, InvalidRequestTakesTheTurnOutOfTheAwaitingList) {
  Rig rig;
  rig.Ready();
  Json prompt = rig.Prompt();
  {
    // The lock is released before the reply is sent, as the run needs it to handle that reply.
    std::lock_guard lock(rig.run->mu);
    ASSERT_EQ(rig.run->awaiting.size(), 1u);
  }
  rig.peer->Fail(prompt, -32600, "Invalid request");
  std::vector<Observation> os = Until(rig.obs, KindReady);
  EXPECT_EQ(os[os.size() - 2].Kind, KindTurnFailed);
  std::lock_guard lock(rig.run->mu);
  EXPECT_TRUE(rig.run->awaiting.empty());
}

// Both messages come twice: as they stream, then final, in the order they were said, right before
// the end. The tool call between them splits the text into two messages, and as it has completed
// it is not reported again.
TEST(EndsTest, MessagesAreSentAgainFinalBeforeTheEnd) {
  Rig rig;
  rig.Ready();
  Json prompt = rig.Prompt();
  rig.peer->Update(Chunk("one"));
  rig.peer->Update(Json{{"sessionUpdate", "tool_call"},
                        {"toolCallId", "c1"},
                        {"title", "Read"},
                        {"status", "completed"},
                        {"rawInput", {{"path", "a.txt"}}}});
  rig.peer->Update(Chunk("two"));
  rig.peer->Reply(prompt, EndTurn());
  std::vector<Observation> os = testing::Collapsed(Until(rig.obs, KindReady));
  ASSERT_EQ(Kinds(os),
            (std::vector<ObservationKind>{KindMessage, KindTool, KindMessage, KindMessage,
                                          KindMessage, KindTurnEnded, KindReady}));
  EXPECT_EQ(os[3].MessageID, "t1/m1");
  EXPECT_EQ(os[3].Text, "one");
  EXPECT_TRUE(os[3].Final);
  EXPECT_EQ(os[4].MessageID, "t1/m2");
  EXPECT_TRUE(os[4].Final);
  EXPECT_EQ(os[4].Model, "kimi-code/kimi-for-coding");
}

// Kimi's text of a compaction: its outcome before or after its reply, or never.
TEST(EndsTest, CompactionOutcomeBeforeTheReply) {
  Rig rig;
  rig.Ready();
  // The instruction is trimmed and put after the command, as the expected prompt text shows.
  rig.run->Compact(base::Context(), "  keep the plan  ");
  Observation opened = Next(rig.obs);
  EXPECT_EQ(opened.Kind, KindTurnOpened);
  EXPECT_EQ(opened.Source, SourceHost);
  Json prompt = rig.peer->TakeRequest("session/prompt");
  EXPECT_EQ(prompt["params"]["prompt"],
            Json::parse(R"([{"text": "/compact keep the plan", "type": "text"}])"));
  rig.peer->Update(Chunk("Context compaction started..."));
  rig.peer->Update(
      Chunk("Compaction completed.\nMessages compacted: 12\n- Tokens before: "
            "45,100\n- Tokens after: 3,210"));
  std::vector<Observation> os = Next(rig.obs, 3);
  EXPECT_EQ(os[0].Kind, KindActivity);
  EXPECT_EQ(os[0].Activity, ActivityCompacting);
  EXPECT_EQ(os[0].TurnID, "t1");
  EXPECT_EQ(os[1].Kind, KindCompaction);
  EXPECT_EQ(os[1].Compaction, CompactionDone);
  EXPECT_EQ(os[1].TokensBefore, 45100);
  EXPECT_EQ(os[1].Tokens, 3210);
  EXPECT_EQ(os[2].Kind, KindContext);
  EXPECT_TRUE(os[2].Compacted);
  EXPECT_EQ(os[2].Tokens, 3210);
  EXPECT_TRUE(rig.Sync().empty());  // no end before the reply
  // By now the turn holds EndCompleted in `ending`, so this reply ends it without a wait, and no
  // second compaction report appears.
  rig.peer->Reply(prompt, EndTurn());
  os = Until(rig.obs, KindReady);
  EXPECT_EQ(Kinds(os), (std::vector<ObservationKind>{KindTurnEnded, KindReady}));
  EXPECT_EQ(os[0].End, EndCompleted);
}

TEST(EndsTest, CompactionOutcomeAfterTheReply) {
  Rig rig;
  rig.Ready();
  rig.run->Compact(base::Context(), "");
  EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
  Json prompt = rig.peer->TakeRequest("session/prompt");
  // With no instruction the command goes out bare, without a trailing space.
  EXPECT_EQ(prompt["params"]["prompt"][0]["text"], "/compact");
  rig.peer->Reply(prompt, EndTurn());
  // Awaiting the sleeper makes sure the reply was handled and the wait begun before the outcome is
  // sent; otherwise this could turn into the case tested above.
  rig.clock.AwaitSleepers(1);  // the compaction wait
  EXPECT_TRUE(rig.Sync().empty());
  // The text has no figures, so both token counts are reported as 0; the outcome itself ends the
  // turn, since the reply is already in.
  rig.peer->Update(Chunk("Compaction completed."));
  std::vector<Observation> os = Until(rig.obs, KindReady);
  ASSERT_EQ(Kinds(os),
            (std::vector<ObservationKind>{KindCompaction, KindContext, KindTurnEnded, KindReady}));
  EXPECT_EQ(os[0].TokensBefore, 0);
  EXPECT_EQ(os[0].Tokens, 0);
  // The wait was stopped with the turn.
  EXPECT_TRUE(rig.Settles([&] { return rig.clock.Sleepers() == 0; }));
}

TEST(EndsTest, CompactionNeverTold) {
  Rig rig;
  rig.Ready();
  rig.run->Compact(base::Context(), "");
  EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
  rig.peer->Reply(rig.peer->TakeRequest("session/prompt"), EndTurn());
  rig.clock.AwaitSleepers(1);
  // Ten minutes is the whole wait here, as the error text repeats; the rig's clock skips it at
  // once.
  rig.clock.Advance(10 * base::kMinute);
  std::vector<Observation> os = Until(rig.obs, KindReady);
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindCompaction, KindTurnFailed, KindReady}));
  const std::string error = "kimi: Kimi did not say within 10m0s how its compaction ended";
  EXPECT_EQ(os[0].Compaction, CompactionFailed);
  EXPECT_EQ(os[0].Error, error);
  EXPECT_EQ(os[1].Error, error);
  EXPECT_EQ(os[1].End, EndOther);
}

// Each text arrives before the reply, so its end is kept and then put out by the reply.
TEST(EndsTest, CompactionTexts) {
  struct Case {
    const char* text;
    Compaction compaction;
    ObservationKind end;
    EndReason reason;
    std::string error;
  };
  for (const Case& c : {
           Case{"/compact failed: No messages to compact", CompactionNothing, KindTurnEnded,
                EndCompleted, ""},
           Case{"/compact failed: disk full", CompactionFailed, KindTurnFailed, EndOther,
                "kimi: disk full"},
           Case{"Compaction cancelled.", CompactionCancelled, KindTurnFailed, EndStopped,
                "interrupted"},
           Case{"Compaction is blocked by the current turn.", CompactionFailed, KindTurnFailed,
                EndOther, "kimi: Compaction is blocked by the current turn."},
       }) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.Ready();
    rig.run->Compact(base::Context(), "");
    EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
    Json prompt = rig.peer->TakeRequest("session/prompt");
    rig.peer->Update(Chunk(c.text));
    // The reply is a plain end_turn in every row, so a failed turn here shows that the stored end
    // wins over the reply's.
    rig.peer->Reply(prompt, EndTurn());
    std::vector<Observation> os = Until(rig.obs, KindReady);
    ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindCompaction, c.end, KindReady}));
    EXPECT_EQ(os[0].Compaction, c.compaction);
    // Only a failed compaction carries an error; the cancelled row has "interrupted" on the turn's
    // end but not on the compaction.
    EXPECT_EQ(os[0].Error, c.end == KindTurnFailed && c.reason == EndOther ? c.error : "");
    EXPECT_EQ(os[1].End, c.reason);
    EXPECT_EQ(os[1].Error, c.error);
  }
}

// No turn is open for the first half, so the reports carry an empty turn id and nothing ends.
TEST(EndsTest, CompactionKimiBeganItself) {
  Rig rig;
  rig.Ready();
  rig.peer->Update(Chunk("Compacting conversation context..."));
  rig.peer->Update(
      Chunk("Compaction completed.\nMessages compacted: 2\n- Tokens before: 10\n- "
            "Tokens after: 4"));
  // Taken in without a report: the list below has four entries, all from the two texts before.
  rig.peer->Update(Chunk("Compaction is blocked by the current turn"));
  std::vector<Observation> os = rig.Sync();
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindActivity, KindCompaction, KindContext,
                                                     KindActivity}));
  EXPECT_EQ(os[0].Activity, ActivityCompacting);
  EXPECT_EQ(os[0].TurnID, "");
  EXPECT_EQ(os[1].TokensBefore, 10);
  EXPECT_EQ(os[2].Tokens, 4);
  EXPECT_EQ(os[3].Activity, ActivityNone);

  // During a turn that is no compaction, the texts are the same reports and no message.
  Json prompt = rig.Prompt();
  // In an ordinary turn this text yields ActivityNone alone; a report of CompactionCancelled comes
  // only from a compaction turn.
  rig.peer->Update(Chunk("Compaction cancelled."));
  rig.peer->Reply(prompt, Json{{"stopReason", "cancelled"}});
  os = Until(rig.obs, KindReady);
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindActivity, KindTurnFailed, KindReady}));
  EXPECT_EQ(os[0].TurnID, "t1");
}

// Two tools are left running: a subagent, which is reported as such, and a plain command. Both
// must be closed by the run itself, as the peer sends no end for either.
TEST(EndsTest, InterruptedTurnStopsItsToolsAndSubagents) {
  Rig rig;
  rig.Ready();
  Json prompt = rig.Prompt();
  rig.peer->Update(Json{{"sessionUpdate", "tool_call"},
                        {"toolCallId", "agent-1"},
                        {"title", "Agent"},
                        {"status", "in_progress"},
                        {"rawInput", {{"subagent_type", "coder"}, {"description", "fix it"}}}});
  rig.peer->Update(Json{{"sessionUpdate", "tool_call"},
                        {"toolCallId", "bash-1"},
                        {"title", "Bash"},
                        {"status", "in_progress"},
                        {"rawInput", {{"command", "make test"}}}});
  std::vector<Observation> os = Next(rig.obs, 2);
  EXPECT_EQ(os[0].Kind, KindSubagent);
  EXPECT_EQ(os[1].Kind, KindTool);
  // Interrupt waits for the turn's end, which needs the reply sent below, so it runs on its own
  // thread; called here it would block the test.
  std::thread stop([&] { rig.run->Interrupt(base::Context()); });
  rig.peer->TakeRequest("session/cancel");
  rig.peer->Reply(prompt, Json{{"stopReason", "cancelled"}});
  stop.join();
  os = Until(rig.obs, KindReady);
  ASSERT_EQ(Kinds(os),
            (std::vector<ObservationKind>{KindSubagent, KindTool, KindTurnFailed, KindReady}));
  EXPECT_EQ(os[0].Subagent->ID, "agent-1");
  EXPECT_EQ(os[0].Subagent->Status, "stopped");
  EXPECT_EQ(os[1].Tool->ID, "bash-1");
  EXPECT_EQ(os[1].Tool->Status, "stopped");
  // The stopped report repeats the input but has no output, since the tool never finished.
  EXPECT_EQ(os[1].Tool->Output, "");
  EXPECT_EQ(os[1].Tool->Input, "make test");
  EXPECT_EQ(os[2].Error, "interrupted");
  std::lock_guard lock(rig.run->mu);
  // Nothing of the stopped turn may linger: finishLocked erases the calls, and the subagents
  // because the end is EndStopped.
  EXPECT_TRUE(rig.run->calls.empty());
  EXPECT_TRUE(rig.run->subagents.empty());
}

// The memory block is reported taken once: at Kimi's first word of the turn, or at the turn's
// normal end at the latest, and never for a turn that failed before Kimi began.
TEST(EndsTest, MemoryTakenOnce) {
  auto withMemory = [] {
    Input in;
    in.Text = "hello";
    harness::Memory m;
    m.Text = "remember";
    m.InjectionID = "inj-1";
    m.Refs = {"r1", "r2"};
    in.Memory = m;
    return in;
  };
  {
    Rig rig;
    rig.Ready();
    rig.run->Submit(base::Context(), withMemory());
    EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
    Json prompt = rig.peer->TakeRequest("session/prompt");
    // The first chunk triggers the injection report; the second finds the memory gone and adds
    // none.
    rig.peer->Update(Chunk("a"));
    rig.peer->Update(Chunk("b"));
    rig.peer->Reply(prompt, EndTurn());
    std::vector<Observation> os = testing::Collapsed(Until(rig.obs, KindReady));
    ASSERT_EQ(Kinds(os),
              (std::vector<ObservationKind>{KindInjection, KindMessage, KindTurnEnded, KindReady}));
    // Both chunks belong to one message, whose text grows from "a" to "ab".
    EXPECT_EQ(os[1].Text, "ab");
    EXPECT_TRUE(os[1].Final);
    EXPECT_EQ(os[0].InjectionID, "inj-1");
    EXPECT_EQ(os[0].Hook, "submit");
    EXPECT_THAT(os[0].Refs, ::testing::ElementsAre("r1", "r2"));
    EXPECT_EQ(os[0].TurnID, "t1");
  }
  {
    Rig rig;
    rig.Ready();
    rig.run->Submit(base::Context(), withMemory());
    EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
    // Fails before a word, so finishLocked drops the memory without an injection report.
    rig.peer->Fail(rig.peer->TakeRequest("session/prompt"), -32000, "boom");
    EXPECT_EQ(Kinds(Until(rig.obs, KindReady)),
              (std::vector<ObservationKind>{KindTurnFailed, KindReady}));
  }
  {
    // Interrupted and answered end_turn without a word: ended, and the memory reported then.
    Rig rig;
    rig.Ready();
    rig.run->Submit(base::Context(), withMemory());
    EXPECT_EQ(Next(rig.obs).Kind, KindTurnOpened);
    Json prompt = rig.peer->TakeRequest("session/prompt");
    std::thread stop([&] { rig.run->Interrupt(base::Context()); });
    rig.peer->TakeRequest("session/cancel");
    // A silent end_turn would fail the turn, but one that is being stopped counts as completed,
    // and the injection goes out just before that end.
    rig.peer->Reply(prompt, EndTurn());
    stop.join();
    EXPECT_EQ(Kinds(Until(rig.obs, KindReady)),
              (std::vector<ObservationKind>{KindInjection, KindTurnEnded, KindReady}));
  }
}

// No reply comes to this prompt: endedLocked ends the turn with its own error when the peer's
// output stops.
TEST(EndsTest, KimiEndingFailsTheRunningTurn) {
  Rig rig;
  rig.Ready();
  rig.Prompt();
  rig.peer->End();
  std::vector<Observation> os = Until(rig.obs, KindReady);
  ASSERT_EQ(Kinds(os), (std::vector<ObservationKind>{KindTurnFailed, KindReady}));
  EXPECT_EQ(os[0].Error, "kimi ended");
  EXPECT_EQ(os[0].End, EndOther);
}

}  // namespace
}  // namespace quav::session::harness::kimi
