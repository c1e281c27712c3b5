// Prompts registered and sent for recall, landed turns and the 24-hour rule, report runs against
// the scripted account server, and the intake's status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service.h"
#include "app/module/memory/service/service_testing.h"
#include "base/error_testing.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/memory.h"

namespace quav::memory::service {
namespace {

using server::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds on the service fixture with its scripted login, account server and clock, and adds a
// standard prompt and a short way to the status.
class IntakeTest : public testing::ServiceTest {
 protected:
  // Recall is on and every optional field is empty, so a test sets just what it is about. Runtime
  // and turn identify the row, which is why those two are parameters.
  static Prompt APrompt(std::string runtime = "rt_1", std::string turn = "1") {
    Prompt p;
    p.SessionID = "se_1";
    p.RuntimeID = std::move(runtime);
    p.Turn = std::move(turn);
    p.Text = "hello";
    p.ProjectID = "pj_1";
    p.ProjectName = "work";
    p.Harness = "echo";
    p.Wait = 1500 * base::kMillisecond;
    p.Recall = true;
    return p;
  }
  api::GetMemoryStatusResult Status(Service& s) {
    return s.GetMemoryStatus(api::GetMemoryStatusRequest{});
  }
};

TEST_F(IntakeTest, APromptRegistersOneRowAndAsksForRecall) {
  auto s = NewService();
  memory_.SetPrompt(api::PromptOutcome::PENDING);
  EXPECT_TRUE(s->SubmitPrompt(ctx_, APrompt()));
  // A row reads as runtime:turn, "ready" or "-", its stage, then span#sequence with "-" for no
  // span; passing true adds account/epoch. This one has not landed and belongs to no span.
  EXPECT_THAT(Rows(true), ElementsAre("rt_1:1 - waiting -#0 ac_1/1"));

  ASSERT_EQ(memory_.Prompts().size(), 1u);
  const api::SubmitPromptRequest sent = memory_.Prompts()[0];
  EXPECT_EQ(sent.ID, st_->DeviceID());
  EXPECT_EQ(sent.SchemaVersion, 1);
  EXPECT_EQ(sent.SessionID, "se_1");
  EXPECT_EQ(sent.RuntimeID, "rt_1");
  EXPECT_EQ(sent.Turn, "1");
  EXPECT_EQ(sent.ProjectName, "work");
  EXPECT_EQ(sent.WaitMs, 1500);
  EXPECT_EQ(sent.SubmittedAt, "2026-12-17T10:00:00.000Z");
  // The presence of the list is checked apart from its content, because an absent field and an
  // empty list would look alike to a plain emptiness check.
  ASSERT_TRUE(sent.MemoryRefs.has_value()) << "an empty list is sent, not left out";
  EXPECT_THAT(*sent.MemoryRefs, IsEmpty());
  EXPECT_FALSE(sent.IsSetSubjectID());
  EXPECT_FALSE(sent.IsSetOpID());
  EXPECT_FALSE(sent.IsSetFromSessionID());
  EXPECT_FALSE(sent.IsSetStart());
  EXPECT_FALSE(sent.IsSetSecretary());
  ASSERT_TRUE(sent.WriteMeta);
  EXPECT_FALSE(sent.WriteMeta->CommandID.empty());

  // A second prompt of the same turn keeps the first row.
  clock_.Advance(base::kMinute);
  // EMPTY makes the second call answer false, which shows that the answer follows the server and
  // not the row, already there from the first call.
  memory_.SetPrompt(api::PromptOutcome::EMPTY);
  Prompt again = APrompt();
  again.SubjectID = "sj_1";
  again.OpID = "op_1";
  again.FromSession = "se_0";
  again.Start = true;
  again.Refs = {"mem_1@2"};
  EXPECT_FALSE(s->SubmitPrompt(ctx_, again));
  EXPECT_EQ(Rows().size(), 1u);
  const api::SubmitPromptRequest second = memory_.Prompts().at(1);
  EXPECT_EQ(second.GetSubjectID(), "sj_1");
  EXPECT_EQ(second.GetOpID(), "op_1");
  EXPECT_EQ(second.GetFromSessionID(), "se_0");
  EXPECT_TRUE(second.GetStart());
  EXPECT_THAT(second.GetMemoryRefs(), ElementsAre("mem_1@2"));
  // Each submission is a command of its own, even for the same turn, so the id must differ.
  EXPECT_NE(second.WriteMeta->CommandID, sent.WriteMeta->CommandID);
}

// The same turn is submitted three times with nothing but the scripted outcome changed, so the
// answer can come from the outcome alone.
TEST_F(IntakeTest, OnlyPendingIsPending) {
  auto s = NewService();
  struct Case {
    api::PromptOutcome outcome;
    bool pending;
  };
  for (const Case& c :
       {Case{api::PromptOutcome::PENDING, true}, Case{api::PromptOutcome::EMPTY, false},
        Case{api::PromptOutcome::DISABLED, false}}) {
    memory_.SetPrompt(c.outcome);
    EXPECT_EQ(s->SubmitPrompt(ctx_, APrompt()), c.pending) << api::String(c.outcome);
  }
}

// The row and the recall are decided separately: the upload settings govern the row, the link and
// the recall flag govern the call, and a missing login source or a service that is not resident
// stops both.
TEST_F(IntakeTest, WhatWritesNoRowAndWhatAsksNothing) {
  struct Case {
    const char* name;
    // A null function leaves the standard options or prompt as they are; the loop tests for it
    // before calling.
    std::function<void(Options&)> opts;
    std::function<void(Prompt&)> prompt;
    bool row;
    bool asked;
  };
  const Case cases[] = {
      {"upload off asks all the same", [](Options& o) { o.Upload = false; }, nullptr, false, true},
      {"upload of messages off", [](Options& o) { o.UploadMessages = false; }, nullptr, false,
       true},
      {"no device link", [](Options& o) { o.Link = false; }, nullptr, true, false},
      {"no recall asked", nullptr, [](Prompt& p) { p.Recall = false; }, true, false},
      {"not resident", [](Options& o) { o.Resident = false; }, nullptr, false, false},
      {"no login source", [](Options& o) { o.Login = nullptr; }, nullptr, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty register, so the row count belongs to it alone. Recorded
    // prompts pile up over the cases and are therefore compared with the number before.
    Exec("DELETE FROM memory_turn");
    const size_t before = memory_.Prompts().size();
    Options o = Opts();
    if (c.opts) c.opts(o);
    auto s = NewService(o);
    Prompt p = APrompt("rt_" + std::to_string(++n));
    if (c.prompt) c.prompt(p);
    // No case scripts PENDING, so false is expected throughout and does not tell the cases apart;
    // the two counts below do.
    EXPECT_FALSE(s->SubmitPrompt(ctx_, p));
    EXPECT_EQ(Rows().size(), c.row ? 1u : 0u);
    EXPECT_EQ(memory_.Prompts().size() - before, c.asked ? 1u : 0u);
  }
}

// Both states end the call at the first login reading, before a row is written. PENDING is
// scripted, so a call that did reach the server would answer true and be noticed.
TEST_F(IntakeTest, ALoginThatIsGoneOrCutOffAnswersNotPending) {
  auto s = NewService();
  memory_.SetPrompt(api::PromptOutcome::PENDING);
  login_.SetCutOff(true);
  EXPECT_FALSE(s->SubmitPrompt(ctx_, APrompt()));
  login_.SetCutOff(false);
  login_.SignOut();
  EXPECT_FALSE(s->SubmitPrompt(ctx_, APrompt()));
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_THAT(memory_.Prompts(), IsEmpty());
}

// The row goes in under the first reading's key and must be gone after the second finds another.
// Recall is not asked for either, since the login it would use is no longer in force.
TEST_F(IntakeTest, ALoginMovedBetweenTheTwoReadingsLeavesNoRow) {
  auto s = NewService();
  memory_.SetPrompt(api::PromptOutcome::PENDING);
  struct Case {
    const char* name;
    std::function<void()> move;
  };
  const Case cases[] = {
      {"a new epoch", [&] { login_.SignIn(account_.Url(), "ac_1"); }},
      {"another account", [&] { login_.SignIn(account_.Url(), "ac_2"); }},
      {"signed out", [&] { login_.SignOut(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the login moved or signed out, so each starts from a fresh sign-in.
    login_.SignIn(account_.Url(), "ac_1");
    // The first reading answers; the second finds the login moved.
    login_.During(c.move, 2);
    EXPECT_FALSE(s->SubmitPrompt(ctx_, APrompt()));
    EXPECT_THAT(Rows(), IsEmpty());
  }
  EXPECT_THAT(memory_.Prompts(), IsEmpty());
}

// Unlike the first reading, whose failure answers false, a failure of the second is thrown, and
// the row must be dropped before that.
TEST_F(IntakeTest, ASecondReadingThatFailsIsTheAnswerAndLeavesNoRow) {
  auto s = NewService();
  // The 2 lets the first reading pass, so the row is already written when the failure comes.
  login_.During([] { throw base::Error("the link's store is gone"); }, 2);
  EXPECT_THAT([&] { s->SubmitPrompt(ctx_, APrompt()); },
              ::testing::ThrowsMessage<base::Error>(HasSubstr("the link's store is gone")));
  EXPECT_THAT(Rows(), IsEmpty());
}

// One failed call has three effects: the caller gets the server's code and message, the row stays,
// and the status shows the text with the name of the call before it.
TEST_F(IntakeTest, AFailedRecallIsTypedAndKeptAsTheReportError) {
  auto s = NewService();
  memory_.FailPrompts(Reply::Refused(503, api::Code::UNAVAILABLE, "memory is resting"));
  try {
    s->SubmitPrompt(ctx_, APrompt());
    FAIL() << "no failure";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Code(), api::Code::UNAVAILABLE);
    EXPECT_THAT(e.Message(), HasSubstr("the server says: memory is resting"));
  }
  EXPECT_EQ(Rows().size(), 1u) << "the row stays for the turn";
  EXPECT_THAT(Status(*s).GetLastReportError(), HasSubstr("SubmitPrompt: "));
  EXPECT_THAT(Status(*s).GetLastReportError(), HasSubstr("memory is resting"));
}

// ---- landing, the sweep and reports ----

class ReportTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    s_ = NewService();
  }
  // A live row of session se_1, landed and queued now, alone or in a span.
  void Live(const std::string& runtime, const std::string& turn, std::string span = "",
            int64_t seq = 0, bool ready = true) {
    // One reading of the clock serves opening, landing and queueing, and the end is a millisecond
    // later, so exact times can be checked.
    const int64_t at = NowMs();
    // Follows a live turn's path: opened by the prompt, landed by the upload, then queued. With
    // ready false the landing is left out. The key ac_1/1 is that of the fixture's login, under
    // which Report looks for rows.
    st_->Commit([&](store::Tx& tx) {
      dal::OpenLive(tx, "ac_1", "1", runtime, turn, "se_1", at);
      if (ready) dal::Landed(tx, "ac_1", runtime, turn, Id(runtime, turn), "ended", at, at + 1);
      dal::QueueLive(tx, "ac_1", "1", at, Queued(runtime, turn, ready, span, seq));
    });
  }
  void Past(const std::string& runtime, const std::string& turn, std::string span = "",
            int64_t seq = 0, bool ready = true) {
    // Past turns have no prompt behind them, so the row goes straight into the queue without a
    // live row before it.
    st_->Commit([&](store::Tx& tx) {
      dal::QueuePast(tx, "ac_1", "1", NowMs(), Queued(runtime, turn, ready, span, seq));
    });
  }
  // A past span of n turns of runtime r, all ready.
  void PastSpan(const std::string& runtime, int n) {
    // Turn 0 is the head: its id names the span for all n rows, and i is the place in it.
    // PastSpan("q", 3) gives head tu_q_0 with members tu_q_1 and tu_q_2.
    for (int i = 0; i < n; ++i) Past(runtime, std::to_string(i), Id(runtime, "0"), i);
  }
  // Outcomes are scripted by turn id, so rows and scripts must build it in the same way.
  static std::string Id(const std::string& runtime, const std::string& turn) {
    return "tu_" + runtime + "_" + turn;
  }
  dal::QueuedTurn Queued(const std::string& runtime, const std::string& turn, bool ready,
                         std::string span, int64_t seq) {
    return dal::QueuedTurn{.RuntimeID = runtime,
                           .Turn = turn,
                           .SessionID = "se_1",
                           .TurnID = Id(runtime, turn),
                           .State = "ended",
                           .OpenedAt = NowMs(),
                           .EndedAt = NowMs() + 1,
                           .Ready = ready,
                           .Span = std::move(span),
                           .SpanSeq = seq};
  }
  // The items of each report sent: head ids, "+n" for n span members, "(past)" when past.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const api::ReportEndedTurnsRequest& r : memory_.Reports()) {
      // The schema version leads the text, so a test on the items also checks when version 2 is
      // used.
      std::string one = "v" + std::to_string(r.SchemaVersion) + ":";
      for (const auto& t : r.GetTurns()) {
        one += " " + t->TurnID;
        if (!t->GetSpan().empty()) one += "+" + std::to_string(t->GetSpan().size());
        if (t->GetPast()) one += "(past)";
      }
      out.push_back(one);
    }
    return out;
  }

  std::unique_ptr<Service> s_;
};

// The past turn is queued a second before the live one and still goes after it, so the order comes
// from the passes and not from the time of queueing.
TEST_F(ReportTest, LiveItemsGoBeforePastOnesAndEveryAnsweredRowGoes) {
  Past("p", "1");
  clock_.Advance(base::kSecond);
  Live("l", "1");
  PastSpan("q", 3);
  s_->Report(ctx_);
  // Live turns without a span go as version 1. The past pass needs version 2 and puts a single
  // turn and a span of three, shown as its head and two members, into one request.
  EXPECT_THAT(Sent(), ElementsAre("v1: tu_l_1", "v2: tu_p_1(past) tu_q_0+2(past)"));
  const api::EndedTurn head = *memory_.Reports()[1].GetTurns()[1];
  EXPECT_EQ(head.SessionID, "se_1");
  EXPECT_EQ(head.State, "ended");
  EXPECT_EQ(head.OpenedAt, "2026-12-17T10:00:01.000Z");
  EXPECT_EQ(head.EndedAt, "2026-12-17T10:00:01.001Z");
  ASSERT_EQ(head.GetSpan().size(), 2u);
  EXPECT_EQ(head.GetSpan()[0]->TurnID, "tu_q_1");
  EXPECT_FALSE(head.GetSpan()[0]->IsSetPast()) << "members carry neither span nor past";
  EXPECT_FALSE(head.GetSpan()[0]->IsSetSpan());
  EXPECT_THAT(Rows(), IsEmpty());
  api::GetMemoryStatusResult st = Status(*s_);
  EXPECT_EQ(st.GetLastReportedAt(), "2026-12-17T10:00:01.000Z");
  EXPECT_FALSE(st.IsSetLastReportError());

  // A run that finds nothing leaves the state as it was.
  clock_.Advance(base::kMinute);
  s_->Report(ctx_);
  EXPECT_EQ(memory_.Reports().size(), 2u);
  EXPECT_EQ(Status(*s_).GetLastReportedAt(), "2026-12-17T10:00:01.000Z");
}

// Four spans of 50 fill the limit of 200 exactly and still fit. The span of three would make 203,
// so it goes whole into a second request.
TEST_F(ReportTest, ABatchHoldsAtMostTwoHundredTurns) {
  for (const char* r : {"a", "b", "c", "d"}) PastSpan(r, 50);
  PastSpan("e", 3);
  s_->Report(ctx_);
  EXPECT_THAT(Sent(), ElementsAre("v2: tu_a_0+49(past) tu_b_0+49(past) tu_c_0+49(past) "
                                  "tu_d_0+49(past)",
                                  "v2: tu_e_0+2(past)"));
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST_F(ReportTest, AHundredItemsABatchAndTheNextBatchOnlyWhenAllWentThrough) {
  // Numbering from 1000 keeps the names equally long, so sorting them as text gives the same order
  // as counting. r1099 is the hundredth item and r1100 the one beyond the first batch.
  for (int i = 0; i < 101; ++i) Live("r" + std::to_string(1000 + i), "1");
  // Leaves 99 of the 100 rows dropped, so the pass must stop, and r1100 stays although nothing was
  // wrong with it.
  memory_.SetOutcome(Id("r1099", "1"), api::TurnReportOutcome::UNSPECIFIED);
  s_->Report(ctx_);
  ASSERT_EQ(memory_.Reports().size(), 1u) << "a row left unanswered ends the pass";
  EXPECT_EQ(memory_.Reports()[0].GetTurns().size(), 100u);
  EXPECT_THAT(Rows(), ElementsAre("r1099:1 ready queued -#0", "r1100:1 ready queued -#0"));
  memory_.SetOutcome(Id("r1099", "1"), api::TurnReportOutcome::STORED);
  s_->Report(ctx_);
  // A new run reads from the start, so the row left unanswered goes first and the one behind it
  // follows in the same batch.
  EXPECT_EQ(Sent().back(), "v1: tu_r1099_1 tu_r1100_1");
  EXPECT_THAT(Rows(), IsEmpty());
}

// A span with a member that is not ready cannot go, yet it must not block what is queued later.
// Each batch reads on after the last head of the one before, giving 100, 100 and 1 items out of
// 201.
TEST_F(ReportTest, ASpanHeldBackAheadOfTheQueueLetsEveryBatchBehindItGo) {
  Past("h", "0", Id("h", "0"), 0);
  Past("h", "1", Id("h", "0"), 1, false);
  // Puts the held span ahead of the others in time, so it stands at the front of the queue.
  clock_.Advance(base::kSecond);
  for (int i = 0; i < 201; ++i) Past("r" + std::to_string(1000 + i), "1");
  s_->Report(ctx_);
  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(memory_.Reports()[0].GetTurns().front()->TurnID, Id("r1000", "1"));
  EXPECT_EQ(memory_.Reports()[1].GetTurns().front()->TurnID, Id("r1100", "1"));
  EXPECT_EQ(sent[2], "v2: tu_r1200_1(past)");
  EXPECT_THAT(Rows(), ElementsAre("h:0 ready past tu_h_0#0", "h:1 - past tu_h_0#1"));
}

// Six items stand for eight rows. All but f's get a settling answer and go, whether memory kept
// the turn or not; an outcome the reporter does not know leaves its row.
TEST_F(ReportTest, EachOutcomeAndWhatItLeaves) {
  Live("a", "1");  // STORED
  Live("b", "1");  // ALREADY
  Live("c", "1");  // SKIPPED with a reason
  for (int i = 0; i < 3; ++i) Live("d", std::to_string(i), Id("d", "0"), i);  // SKIPPED, none
  Live("e", "1");                                                             // REFUSED
  Live("f", "1");                                                             // outcome 0: stays
  memory_.SetOutcome(Id("b", "1"), api::TurnReportOutcome::ALREADY);
  memory_.SetOutcome(Id("c", "1"), api::TurnReportOutcome::SKIPPED, "memory.learn is off");
  memory_.SetOutcome(Id("d", "0"), api::TurnReportOutcome::SKIPPED);
  memory_.SetOutcome(Id("e", "1"), api::TurnReportOutcome::REFUSED, "too old");
  memory_.SetOutcome(Id("f", "1"), api::TurnReportOutcome::UNSPECIFIED);
  s_->Report(ctx_);
  // All the items are live, but the span in d raises the whole request to version 2.
  EXPECT_THAT(Sent(), ElementsAre("v2: tu_a_1 tu_b_1 tu_c_1 tu_d_0+2 tu_e_1 tu_f_1"))
      << "the pass ends after a batch that left a row";
  EXPECT_THAT(Rows(), ElementsAre("f:1 ready queued -#0"));
  // The skips of c and d set this text first; the refusal of e comes later and replaces it. The
  // skip reasons survive in the log line.
  EXPECT_EQ(Status(*s_).GetLastReportError(), "memory refused turn tu_e_1: too old");
  const std::string msg = "memory: turns reported were skipped, so memory kept nothing of them";
  // One row from c and three from the span d. The outcome was set for the head alone and counts
  // for all its rows.
  EXPECT_EQ(logged_->Attr(msg, "skipped"), "4");
  EXPECT_EQ(logged_->Attr(msg, "reasons"),
            "memory gave no reason (memory may be off on the server, or memory.learn off for the "
            "account) (3); memory.learn is off (1)");
}

// The first report succeeds so that there is a time to keep. Row b then stays through all three
// failures, since none of them brings an answer that could settle it.
TEST_F(ReportTest, AFailedCallKeepsTheRowsAndItsText) {
  Live("a", "1");
  s_->Report(ctx_);
  const std::string reported = Status(*s_).GetLastReportedAt();
  clock_.Advance(base::kMinute);
  Live("b", "1");
  struct Case {
    const char* name;
    std::function<void()> script;
    // Text the error must contain. The last case leaves it empty, which matches anything, so the
    // loop also checks that the error is not empty.
    const char* said;
  };
  const Case cases[] = {
      {"a refusal",
       [&] {
         memory_.FailReports(Reply::Refused(400, api::Code::INVALID_ARGUMENT, "no such schema"));
       },
       "no such schema"},
      {"no answer", [&] { memory_.FailReports(Reply::Bare(502, "bad gateway")); }, "502"},
      {"an answer over 4 MiB",
       [&] {
         // The scripted failure of the case before is removed first; otherwise it would answer in
         // place of the oversized reply.
         memory_.FailReports(std::nullopt);
         memory_.SetOversized(true);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    s_->Report(ctx_);
    EXPECT_THAT(Rows(), ElementsAre("b:1 ready queued -#0"));
    api::GetMemoryStatusResult st = Status(*s_);
    EXPECT_THAT(st.GetLastReportError(), HasSubstr(c.said));
    EXPECT_FALSE(st.GetLastReportError().empty());
    EXPECT_EQ(st.GetLastReportedAt(), reported);
  }
}

TEST_F(ReportTest, LandedTurnsAreMarkedReadyAndTheSweepIsNoted) {
  // The rows sit at now and one millisecond earlier, so a sweep exactly a day later has its cutoff
  // between them.
  st_->Commit([&](store::Tx& tx) {
    dal::OpenLive(tx, "ac_1", "1", "live", "1", "se_1", NowMs());
    dal::OpenLive(tx, "ac_1", "1", "live", "2", "se_1", NowMs() - 1);
    dal::QueuePast(tx, "ac_1", "1", NowMs() - 1, Queued("old", "1", false, "", 0));
    dal::QueuePast(tx, "ac_1", "1", NowMs(), Queued("young", "1", false, "", 0));
  });
  api::Turn ended;
  ended.ID = "tu_live_1";
  ended.RuntimeID = "live";
  ended.Turn = "1";
  ended.State = api::TurnState::ENDED;
  ended.OpenedAt = "2026-12-17T10:00:00.500Z";
  ended.EndedAt = "2026-12-17T10:00:02Z";
  api::Turn running = ended;
  running.Turn = "2";
  // A running turn with no end time must leave its row unready, even though it came in the same
  // upload as an ended one.
  running.State = api::TurnState::RUNNING;
  running.EndedAt.reset();
  s_->TurnsLanded(ctx_, "ac_1", {ended, running});
  // "ready waiting" is a turn that has landed but is not queued; Report needs both, so the run
  // that TurnsLanded starts here sends nothing.
  EXPECT_THAT(Rows(), ElementsAre("live:1 ready waiting -#0", "live:2 - waiting -#0",
                                  "old:1 - past -#0", "young:1 - past -#0"));
  EXPECT_THAT(memory_.Reports(), IsEmpty()) << "a landed row that waits is not reported";
  EXPECT_FALSE(Status(*s_).IsSetLastReportError());

  // A day later the rows queued or opened before the cutoff go but for the ready one; the row
  // queued exactly a day before stays.
  clock_.Advance(24 * base::kHour);
  // The empty account keeps a report run from following, so what the status shows comes from the
  // sweep alone.
  s_->TurnsLanded(ctx_, "", {});
  EXPECT_THAT(Rows(), ElementsAre("live:1 ready waiting -#0", "young:1 - past -#0"));
  // The two rows a millisecond older than the cutoff were dropped: old:1 is the queued one and
  // live:2 the live one, and a live count above zero brings in the explanation.
  EXPECT_EQ(Status(*s_).GetLastReportError(),
            "the daily sweep dropped 2 turns memory never answered (1 queued, 1 live not landed: "
            "a turn refused or not uploaded, or a prompt that opened no turn of its own, as one "
            "joined to a running turn)");
  const std::string msg =
      "memory: the daily sweep dropped turns memory never answered (a live one may be a prompt "
      "that opened no turn of its own)";
  EXPECT_EQ(logged_->Attr(msg, "queued"), "1");
  EXPECT_EQ(logged_->Attr(msg, "live"), "1");
}

// The notice has to outlive a run in which memory stored nothing and end with the first stored
// turn.
TEST_F(ReportTest, TheSweptNoticeForOneRowAndItsEndAtAStoredTurn) {
  Past("old", "1", "", 0, false);
  clock_.Advance(25 * base::kHour);
  s_->TurnsLanded(ctx_, "", {});
  // A single row gives "turn" in the singular, and with no live row among the dropped the
  // explanation is left out.
  EXPECT_EQ(Status(*s_).GetLastReportError(),
            "the daily sweep dropped 1 turn memory never answered (1 queued, 0 live not landed)");
  // An answer that stores a turn clears it, and a report runs after a pass with an account.
  Live("a", "1");
  memory_.SetOutcome(Id("a", "1"), api::TurnReportOutcome::SKIPPED, "off");
  s_->TurnsLanded(ctx_, "ac_1", {});
  // The skip comes first and the notice after "; ". A skipped turn is an answer, but it does not
  // show that memory is keeping turns again.
  EXPECT_EQ(Status(*s_).GetLastReportError(),
            "memory skipped turn tu_a_1: off; the daily sweep "
            "dropped 1 turn memory never answered (1 queued, 0 "
            "live not landed)");
  Live("b", "1");
  s_->TurnsLanded(ctx_, "ac_1", {});
  // Two things had to clear: the stored turn ended the notice, and a run with no skip or refusal
  // replaced the earlier skip text with nothing.
  EXPECT_FALSE(Status(*s_).IsSetLastReportError());
}

// The rows belong to two accounts and nobody is signed in, yet each is counted: the unlanded one
// as waiting, the landed one as ready although it was not queued.
TEST_F(IntakeTest, TheStatusSignedOutCountsTheWholeRegister) {
  auto s = NewService();
  st_->Commit([&](store::Tx& tx) {
    dal::OpenLive(tx, "ac_1", "1", "a", "1", "se_1", 1);
    dal::OpenLive(tx, "ac_9", "4", "b", "1", "se_1", 1);
    dal::Landed(tx, "ac_9", "b", "1", "tu_b", "ended", 1, 2);
  });
  board_.PublishUpload(clock_.Now(), "the server is away");
  login_.SignOut();
  api::GetMemoryStatusResult st = Status(*s);
  EXPECT_FALSE(st.SignedIn);
  EXPECT_TRUE(st.Upload);
  EXPECT_TRUE(st.UploadMessages);
  EXPECT_FALSE(st.MemoryCapture);
  EXPECT_EQ(st.WaitingTurns, 1);
  EXPECT_EQ(st.ReadyTurns, 1);
  EXPECT_FALSE(st.IsSetLastReportedAt());
  EXPECT_EQ(st.GetLastUploadError(), "the server is away");

  // Without a number the hook acts on the next reading, the one the status makes. The failure must
  // reach the caller instead of passing for signed out.
  login_.During([] { throw base::Error("the link's store is gone"); });
  EXPECT_THROW(Status(*s), base::Error);
}

}  // namespace
}  // namespace quav::memory::service
