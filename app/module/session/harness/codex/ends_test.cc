// End reasons, the activity beside a running turn, token use and compaction reports.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using testing::Ev;
using testing::Peer;
using testing::StartedRun;

// Runs each error through ReadTurnError and then reason(). In the first group the message "x"
// matches none of the words looked for, so the code alone decides. Later rows set two sources
// against each other to pin which comes first.
TEST(EndReasonTest, Table) {
  struct Case {
    const char* error;  // a turn error as Codex sends it
    EndReason want;
  };
  const Case cases[] = {
      {R"({"message":"x","codexErrorInfo":"cyberPolicy"})", EndRefused},
      {R"({"message":"x","codexErrorInfo":"tooManyDenials"})", EndRefused},
      {R"({"message":"x","codexErrorInfo":"unauthorized"})", EndCredentials},
      {R"({"message":"x","codexErrorInfo":"modelNotFound"})", EndModel},
      {R"({"message":"x","codexErrorInfo":"usageLimitExceeded"})", EndLimited},
      {R"({"message":"x","codexErrorInfo":"quotaExceeded"})", EndLimited},
      {R"({"message":"x","codexErrorInfo":"contextWindowExceeded"})", EndContextFull},
      {R"({"message":"x","codexErrorInfo":"streamDisconnected"})", EndUnreachable},
      {R"({"message":"x","codexErrorInfo":"other"})", EndOther},
      // The object form: its member names the code, and a status inside it comes first.
      {R"({"codexErrorInfo":{"responseStreamDisconnected":{"httpStatusCode":null}}})",
       EndUnreachable},
      {R"({"codexErrorInfo":{"httpConnectionFailed":{"httpStatusCode":401}}})", EndCredentials},
      {R"({"codexErrorInfo":{"responseTooManyFailedAttempts":{"httpStatusCode":429}}})",
       EndLimited},
      {R"({"codexErrorInfo":{"httpConnectionFailed":{}},"httpStatusCode":403})", EndCredentials},
      {R"({"codexErrorInfo":"cyberPolicy","httpStatusCode":403})", EndCredentials},
      {R"({"codexErrorInfo":"modelNotFound","httpStatusCode":429})", EndLimited},
      // The message.
      {R"({"message":"Missing environment variable: `OPENAI_KEY`","codexErrorInfo":"other"})",
       EndCredentials},
      {R"({"message":"You are Not Logged In"})", EndSignedOut},
      {R"({"message":"provider said 401"})", EndCredentials},
      {R"({"message":"The Model foo DOES NOT EXIST"})", EndModel},
      {R"({"message":"model not available in your region"})", EndModel},
      {R"({"message":"the model is busy"})", EndOther},
      {R"({"message":"over the context length"})", EndContextFull},
      {R"({"message":"Rate limit reached"})", EndLimited},
      {R"({"message":"stream error: ECONNREFUSED"})", EndUnreachable},
      {R"({"message":"boom","httpStatusCode":502})", EndUnreachable},
      {R"({"message":"boom","httpStatusCode":408})", EndUnreachable},
      {R"({"message":"boom","httpStatusCode":404})", EndOther},
      {R"({})", EndOther},
  };
  for (const Case& c : cases) {
    // An empty object must also read as an error, one with no evidence in it, and so end as
    // EndOther.
    std::optional<TurnError> e = ReadTurnError(Json::parse(c.error));
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e->reason(), c.want) << c.error;
  }
}

// The status an object-shaped codexErrorInfo carries is read with names in any case; one of
// another kind is none, and one beyond 64 bits is held within them.
TEST(EndReasonTest, TheStatusInsideTheErrorInfo) {
  struct Case {
    const char* error;
    EndReason want;
  };
  // The code "other" is in no table and there is no message, so the inner status alone decides.
  // 429.9 is read as 429. 18446744073709551616 is held at the largest 64-bit value, which passes
  // the test for 500 and above, while -1e300 is held at the smallest and matches nothing.
  const Case cases[] = {
      {R"({"codexErrorInfo":{"other":{"HTTPSTATUSCODE":401}}})", EndCredentials},
      {R"({"codexErrorInfo":{"other":{"httpStatusCode":429.9}}})", EndLimited},
      {R"({"codexErrorInfo":{"other":{"httpStatusCode":"401"}}})", EndOther},
      {R"({"codexErrorInfo":{"other":[401]}})", EndOther},
      {R"({"codexErrorInfo":{"other":{"httpStatusCode":18446744073709551616}}})", EndUnreachable},
      {R"({"codexErrorInfo":{"other":{"httpStatusCode":-1e300}}})", EndOther},
  };
  for (const Case& c : cases) {
    std::optional<TurnError> e = ReadTurnError(Json::parse(c.error));
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e->reason(), c.want) << c.error;
  }
}

// turnEnd returns its observation and changes nothing in the run, so one run serves all the cases.
TEST(EndReasonTest, TurnEnd) {
  auto peer = std::make_shared<Peer>();
  auto run = StartedRun(peer, {}, nullptr, false);
  struct Case {
    const char* status;
    const char* error;  // null: none
    ObservationKind kind;
    const char* text;
    EndReason end;
  };
  // The interrupted row carries an error to show that its message is dropped. The row with an
  // empty message shows text and reason parting: the text falls back to the status, the reason
  // still comes from the code.
  const Case cases[] = {
      {"completed", nullptr, KindTurnEnded, "", EndCompleted},
      {"interrupted", R"({"message":"ignored"})", KindTurnFailed, "interrupted", EndStopped},
      {"failed", R"({"message":"too much","codexErrorInfo":"usageLimitExceeded"})", KindTurnFailed,
       "codex: too much", EndLimited},
      {"failed", R"({"message":"","codexErrorInfo":"modelNotFound"})", KindTurnFailed,
       "codex: failed", EndModel},
      {"failed", nullptr, KindTurnFailed, "codex: failed", EndOther},
      {"weird", nullptr, KindTurnFailed, "codex: weird", EndOther},
  };
  for (const Case& c : cases) {
    std::optional<TurnError> e;
    if (c.error) e = ReadTurnError(Json::parse(c.error));
    Observation o = run->turnEnd(c.status, e);
    EXPECT_EQ(o.Kind, c.kind) << c.status;
    EXPECT_EQ(o.Error, c.text) << c.status;
    EXPECT_EQ(o.End, c.end) << c.status;
  }
}

// A run whose key never reached the program, or whose key the server refuses, can take no turn:
// when that is how its turns fail before any went through, the run ends with the reason. Any
// other failure, or one after a turn went through, leaves it at its prompt.
TEST(EndReasonTest, ACredentialFailureBeforeAnyTurnWentThroughEndsTheRun) {
  // Used in every case, even the unreachable one, so that the reason and not the wording is what
  // decides whether the run ends.
  const std::string missing = "codex: Missing environment variable: `QUAV_TEST_API_KEY`.";
  struct Case {
    const char* name;
    bool answered_first;  // a turn completed before the failing one
    EndReason end;
    std::vector<ObservationKind> want;
  };
  // Each case calls warn, yet KindWarning is expected just where the reason is EndCredentials. The
  // second case differs from the first in answered_first alone, and that keeps the run alive.
  const Case cases[] = {
      {"no key", false, EndCredentials, {KindWarning, KindTurnFailed, KindRuntimeFailed}},
      {"no key after a turn went through",
       true,
       EndCredentials,
       {KindWarning, KindTurnFailed, KindReady}},
      {"unreachable", false, EndUnreachable, {KindTurnFailed, KindReady}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<Peer>();
    auto run = StartedRun(peer, {}, nullptr, false);
    Receiver<Observation> obs = run->Observations();
    run->warn("Codex could not find bubblewrap on PATH.");
    if (c.answered_first) {
      std::shared_ptr<RootTurn> first = testing::OpenTurn(*run, obs, "");
      {
        // finishTurnLocked needs the run's lock held by its caller. The block lets go of it before
        // the test waits for observations.
        std::lock_guard lock(run->mu);
        Observation end;
        end.Kind = KindTurnEnded;
        run->finishTurnLocked(first, end);
      }
      // Reads past what the first turn left, so that the list gathered below holds the failing
      // turn's observations alone.
      testing::Until(obs, KindReady);
    }
    std::shared_ptr<RootTurn> turn = testing::OpenTurn(*run, obs, "");
    {
      std::lock_guard lock(run->mu);
      Observation end;
      end.Kind = KindTurnFailed;
      end.Error = missing;
      end.End = c.end;
      run->finishTurnLocked(turn, end);
    }
    // Reads up to the kind that should come last: KindReady where the run lives on,
    // KindRuntimeFailed where it ends.
    std::vector<Observation> got =
        testing::Until(obs, c.want.back() == KindReady ? KindReady : KindRuntimeFailed);
    EXPECT_EQ(testing::Kinds(got), c.want);
    if (got.back().Kind == KindRuntimeFailed) {
      // The final error joins the turn's own text with the earlier warning in brackets, so the
      // hint about the cause is not lost.
      EXPECT_EQ(got.back().Error, missing + " (Codex could not find bubblewrap on PATH.)");
      EXPECT_EQ(got.back().End, EndCredentials);
      // Reported once: a later start failure says nothing more.
      run->failStart("codex ended");
    }
    // Covers failStart above as well: a run already reported as failed must stay silent.
    testing::ExpectNothingMoreObserved(*run, obs);
  }
}

// Opens one turn on a started run for each test. The helpers take the run's lock around a single
// call and release it on return, so a test can read the resulting observations without holding it.
class TurnHealthTest : public ::testing::Test {
 protected:
  void SetUp() override { turn = testing::OpenTurn(*run, obs, ""); }
  void Activity(const std::string& method, std::string_view params) {
    std::lock_guard lock(run->mu);
    run->activityLocked(turn, method, Ev(params));
  }
  void Clear() {
    std::lock_guard lock(run->mu);
    run->clearActivityLocked(turn);
  }
  void Tokens(std::string_view params) {
    std::lock_guard lock(run->mu);
    run->tokenUsageLocked(turn, Ev(params));
  }
  // Goes in through itemLocked, as an item event does, so the tests also cover the way from the
  // item's type to the compaction code.
  void Compaction(const std::string& id, bool completed) {
    std::lock_guard lock(run->mu);
    run->itemLocked(
        turn, completed,
        Ev(R"({"threadId":"thr-main","item":{"type":"contextCompaction","id":")" + id + R"("}})"));
  }
  // Takes the very next observation, so one that was not expected in between fails the test
  // instead of being skipped.
  Observation NextOf(ObservationKind kind) {
    Observation o = testing::Next(obs);
    EXPECT_EQ(o.Kind, kind) << KindName(o.Kind);
    EXPECT_EQ(o.TurnID, "t1");
    return o;
  }

  // The order of these members matters: the run is built from the peer and the receiver from the
  // run, and C++ initialises members as they are declared.
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<AppServerRun> run = StartedRun(peer, {}, nullptr, false);
  Receiver<Observation> obs = run->Observations();
  std::shared_ptr<RootTurn> turn;
};

// Walks the branches for an "error" event: counts in the text, a bare willRetry, waiting for the
// network, and an error that is not retried.
TEST_F(TurnHealthTest, RetriesAreShownUntilTheTurnMovesOn) {
  Activity(
      "error",
      R"({"threadId":"thr-main","willRetry":true,)"
      R"("error":{"message":"Reconnecting... 2/5","codexErrorInfo":"responseStreamDisconnected"}})");
  Observation o = NextOf(KindActivity);
  EXPECT_EQ(o.Activity, ActivityRetrying);
  EXPECT_EQ(o.Attempt, 2);
  EXPECT_EQ(o.Attempts, 5);
  EXPECT_EQ(o.Text, "Reconnecting... 2/5");
  // The reason comes from the code, since "Reconnecting... 2/5" holds none of the words reason()
  // looks for.
  EXPECT_EQ(o.End, EndUnreachable);
  Clear();
  o = NextOf(KindActivity);
  EXPECT_EQ(o.Activity, ActivityNone);
  EXPECT_EQ(o.Text, "");
  Clear();  // nothing shown: nothing to clear
  testing::ExpectNothingMoreObserved(*run, obs);

  // The message stands on the event itself with no nested error. It names no counts, so willRetry
  // alone makes it a retry and both numbers stay 0.
  Activity("error", R"({"threadId":"thr-main","willRetry":true,"message":"stream broke"})");
  o = NextOf(KindActivity);
  EXPECT_EQ(o.Activity, ActivityRetrying);
  EXPECT_EQ(o.Attempt, 0);
  EXPECT_EQ(o.Attempts, 0);
  // Here willRetry is absent: the counts in the text are enough to make it a retry, and status 503
  // gives the reason.
  Activity("error",
           R"({"threadId":"thr-main","message":"reconnecting 3 / 9","httpStatusCode":503})");
  o = NextOf(KindActivity);
  EXPECT_EQ(o.Attempt, 3);
  EXPECT_EQ(o.Attempts, 9);
  EXPECT_EQ(o.End, EndUnreachable);
  // There is no code, status or willRetry, so the words alone choose the activity, whatever their
  // case.
  Activity("error", R"({"threadId":"thr-main","error":{"message":"Waiting for network"}})");
  o = NextOf(KindActivity);
  EXPECT_EQ(o.Activity, ActivityWaitingNetwork);
  EXPECT_EQ(o.End, EndUnreachable);
  // An error Codex will not retry is shown as no activity, with its message and reason.
  Activity(
      "error",
      R"({"threadId":"thr-main","error":{"message":"quota","codexErrorInfo":"quotaExceeded"}})");
  o = NextOf(KindActivity);
  EXPECT_EQ(o.Activity, ActivityNone);
  EXPECT_EQ(o.Text, "quota");
  EXPECT_EQ(o.End, EndLimited);
  std::lock_guard lock(run->mu);
  // The turn's own record must agree with what was shown, or a later clear would send a needless
  // observation.
  EXPECT_EQ(turn->activity, ActivityNone);
}

// Raises the text step by step: a bare string gives the defaults, a message in the object replaces
// the text, and a nested error replaces text and reason.
TEST_F(TurnHealthTest, ASystemErrorWaitsForTheNetworkUntilAnotherStatus) {
  Activity("thread/status/changed", R"({"threadId":"thr-main","status":"systemError"})");
  Observation o = NextOf(KindActivity);
  EXPECT_EQ(o.Activity, ActivityWaitingNetwork);
  EXPECT_EQ(o.End, EndUnreachable);
  Activity("thread/status/changed",
           R"({"threadId":"thr-main","status":{"type":"systemError","message":"offline"}})");
  EXPECT_EQ(NextOf(KindActivity).Text, "offline");
  // "signed out" wins over "offline", and the code turns the default EndUnreachable into
  // EndCredentials.
  Activity("thread/status/changed",
           R"({"threadId":"thr-main","status":{"type":"systemError","message":"offline",)"
           R"("error":{"message":"signed out","codexErrorInfo":"unauthorized"}}})");
  o = NextOf(KindActivity);
  EXPECT_EQ(o.Text, "signed out");
  EXPECT_EQ(o.End, EndCredentials);
  // Sends nothing and leaves the waiting shown. The "active" status after it proves this, as it
  // still finds something to clear.
  Activity("thread/status/changed", R"({"threadId":"thr-main","status":{}})");  // no type
  Activity("thread/status/changed", R"({"threadId":"thr-main","status":{"type":"active"}})");
  o = NextOf(KindActivity);
  EXPECT_EQ(o.Activity, ActivityNone);
  Activity("thread/status/changed", R"({"threadId":"thr-main","status":"idle"})");  // already none
  testing::ExpectNothingMoreObserved(*run, obs);
}

// Odd spellings and wrong kinds of value must not lose the rest of the status line: each member is
// read on its own terms.
TEST_F(TurnHealthTest, AStatusObjectIsReadWithNamesInAnyCase) {
  Activity("thread/status/changed",
           R"({"threadId":"thr-main","status":{"TYPE":"systemError","Message":"offline"}})");
  EXPECT_EQ(NextOf(KindActivity).Text, "offline");
  // A message or an error of another kind is none.
  Activity("thread/status/changed",
           R"({"threadId":"thr-main","status":{"type":"systemError","message":7,"error":"x"}})");
  Observation o = NextOf(KindActivity);
  EXPECT_EQ(o.Text, "");
  EXPECT_EQ(o.End, EndUnreachable);
  Activity("thread/status/changed",
           R"({"threadId":"thr-main","status":{"type":"systemError","error":null,"message":"m"}})");
  o = NextOf(KindActivity);
  EXPECT_EQ(o.Text, "m");
  EXPECT_EQ(o.End, EndUnreachable);
  // The 429 sits four levels down, under names in mixed case, and still decides: EndLimited in
  // place of the default.
  Activity("thread/status/changed",
           R"({"threadId":"thr-main","status":{"Type":"systemError","ERROR":{"Message":"gone",)"
           R"("codexErrorInfo":{"other":{"HttpStatusCode":429}}}}})");
  o = NextOf(KindActivity);
  EXPECT_EQ(o.Text, "gone");
  EXPECT_EQ(o.End, EndLimited);
  // A type that is not a string reads as empty, so the call returns early and the activity from
  // the step before is not cleared.
  Activity("thread/status/changed", R"({"threadId":"thr-main","status":{"type":7}})");  // no type
  testing::ExpectNothingMoreObserved(*run, obs);
}

// A turn that is being stopped or has ended is past the point of showing that it moved on, so
// clearing must neither send nor change anything.
TEST_F(TurnHealthTest, AnInterruptOrTheEndLeavesTheActivityAlone) {
  Activity("error", R"({"threadId":"thr-main","willRetry":true,"message":"again"})");
  NextOf(KindActivity);
  {
    std::lock_guard lock(run->mu);
    turn->stop = std::make_shared<Interruption>();
    run->clearActivityLocked(turn);
    // The stop is taken back before ended is set, so that each condition is seen to hold the clear
    // off by itself.
    turn->stop.reset();
    turn->ended = true;
    run->clearActivityLocked(turn);
    EXPECT_EQ(turn->activity, ActivityRetrying);
  }
  testing::ExpectNothingMoreObserved(*run, obs);
}

// Tells two kinds of number apart: the context size, where the latest call replaces the one
// before, and the turn's usage, where calls add up.
TEST_F(TurnHealthTest, TokenUseIsSummedOverTheTurn) {
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":1500,"inputTokens":1000,)"
         R"("cachedInputTokens":300,"cacheWriteInputTokens":100,"outputTokens":500,)"
         R"("reasoningOutputTokens":50},"modelContextWindow":200000}})");
  Observation o = NextOf(KindContext);
  EXPECT_EQ(o.Tokens, 1500);
  EXPECT_EQ(o.Window, 200000);
  EXPECT_FALSE(o.Compacted);
  // More cached than sent adds nothing to the input.
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":2200,"inputTokens":100,)"
         R"("cachedInputTokens":400,"outputTokens":20}}})");
  o = NextOf(KindContext);
  EXPECT_EQ(o.Tokens, 2200);
  // The window is what this event says, not the 200000 remembered from the last one. An event
  // without it gives 0.
  EXPECT_EQ(o.Window, 0);
  // Neither of these two counts: a total of 0 drops the whole update, so its 5 input tokens never
  // reach the sum, and an event without usage has nothing to read.
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":0,"inputTokens":5}}})");
  Tokens(R"({"threadId":"thr-main"})");
  {
    std::lock_guard lock(run->mu);
    EXPECT_EQ(run->tokens, 2200);
    ASSERT_TRUE(turn->usage);
    // Input is 1000 - 300 - 100 = 600 and then 0 from the second call, as 100 - 400 is below zero.
    // Cache reads are 300 + 400 = 700 and output is 500 + 20 = 520.
    EXPECT_EQ(
        *turn->usage,
        (harness::Usage{
            .Input = 600, .CacheRead = 700, .CacheWrite = 100, .Output = 520, .Reasoning = 50}));
    Observation end;
    end.Kind = KindTurnFailed;
    end.Error = "codex ended";
    run->finishTurnLocked(turn, end);
  }
  std::vector<Observation> batch = testing::Until(obs, KindReady);
  // Just the failure and the ready prompt. A third entry would mean that one of the ignored
  // updates above had sent something.
  ASSERT_EQ(batch.size(), 2u);
  ASSERT_TRUE(batch[0].Usage);
  EXPECT_EQ(batch[0].Usage->Input, 600);
  // The turn failed, so what was counted up to then is handed over marked as partial.
  EXPECT_TRUE(batch[0].Usage->Partial);
  // An ended turn counts no more.
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":9,"inputTokens":9}}})");
  std::lock_guard lock(run->mu);
  EXPECT_EQ(run->tokens, 2200);
}

// The first input runs past the bottom limit when the cached count is taken off, is held there,
// and then raised to 0. The second call adds the largest value to itself, and the output stays at
// that value instead of turning negative.
TEST_F(TurnHealthTest, HugeCountsDoNotOverflow) {
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":1,)"
         R"("inputTokens":-9223372036854775807,"cachedInputTokens":9223372036854775807,)"
         R"("outputTokens":9223372036854775807}}})");
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":1,)"
         R"("outputTokens":9223372036854775807}}})");
  std::lock_guard lock(run->mu);
  EXPECT_EQ(turn->usage->Input, 0);
  EXPECT_EQ(turn->usage->Output, std::numeric_limits<int64_t>::max());
}

// Follows two compactions on one turn, the first with its tokens after the completion and the
// second with them before it.
TEST_F(TurnHealthTest, ACompactionIsReportedOnceItsItemCompletedAndTokensCame) {
  // Sets the context size that the boundary below takes as its size before.
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":9000}}})");
  NextOf(KindContext);
  {
    std::lock_guard lock(run->mu);
    run->beginCompactionLocked(turn);
  }
  EXPECT_EQ(NextOf(KindActivity).Activity, ActivityCompacting);
  Compaction("cc1", false);  // takes over the boundary begun by the request
  Compaction("cc1", true);
  // Shows two things: the item did not announce the compaction a second time, and a completion
  // without a token count is held back.
  testing::ExpectNothingMoreObserved(*run, obs);
  // One update feeds two observations, first the compaction's report and then the context, which
  // now says it was compacted.
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":1200}}})");
  Observation o = NextOf(KindCompaction);
  EXPECT_EQ(o.Compaction, CompactionDone);
  EXPECT_EQ(o.TokensBefore, 9000);
  EXPECT_EQ(o.Tokens, 1200);
  o = NextOf(KindContext);
  EXPECT_EQ(o.Tokens, 1200);
  EXPECT_TRUE(o.Compacted);
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":1300}}})");
  EXPECT_EQ(NextOf(KindContext).Tokens, 1300);  // reported once

  // Another item begins a boundary of its own; a token update before its completion counts.
  Compaction("cc2", false);
  EXPECT_EQ(NextOf(KindActivity).Activity, ActivityCompacting);
  // Stored as the size after but not reported yet, because the item is still open. The context
  // observation comes at once.
  Tokens(R"({"threadId":"thr-main","tokenUsage":{"last":{"totalTokens":700}}})");
  NextOf(KindContext);
  Compaction("cc2", true);
  o = NextOf(KindCompaction);
  // 1300 is the size when "cc2" began, not the 1200 reported for "cc1", as a new boundary takes
  // the run's latest count.
  EXPECT_EQ(o.TokensBefore, 1300);
  EXPECT_EQ(o.Tokens, 700);
  // The same id finds its boundary still there and already reported, so a repeated completion
  // neither begins a new one nor reports again.
  Compaction("cc2", true);
  testing::ExpectNothingMoreObserved(*run, obs);
}

}  // namespace
}  // namespace quav::session::harness::codex
