// The learning queue over the test's past source: past sessions learnt and imported, settled
// sessions queued, deleted sessions forgotten.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service.h"
#include "app/module/memory/service/service_testing.h"
#include "server/api/model/account.h"
#include "server/api/model/memory.h"

namespace quav::memory::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kSecond = 1000;

// Lays turns in the past source and reads the register back as text. A row shows runtime and turn,
// then "ready" or a dash, its state, and its span's name and number: "r:2 ready past tu_r_1#1" is
// turn 2, ready, second in the span that turn 1 heads.
class LearnTest : public testing::ServiceTest {
 protected:
  // A turn of se_1 in runtime r, ended at `ended` seconds after the test's start (no end for 0).
  void Turn(const std::string& turn, api::TurnState state, int64_t ended, bool landed,
            int64_t size = 100, const std::string& session = "se_1") {
    // Ends count from the fixture's clock, so an `ended` of 5 lies 5000 ms after the start. A 0 is
    // passed on as no end, and the queue then takes the turn as not ended, even in state ENDED.
    past_->Add(session, "r", turn, state, NowMs(), ended == 0 ? 0 : NowMs() + ended * kSecond, size,
               landed);
  }
  api::LearnFromSessionResult Learn(Service& s, const std::string& session = "se_1") {
    api::LearnFromSessionRequest req;
    req.Session = session;
    return s.LearnFromSession(ctx_, req);
  }
  // The turns se_1 has in every test below but the ones that lay their own: 1 and 2 landed, 3
  // running, 4 ended without an end, 5 and 6 landed, 7 not landed, 8 landed.
  void Standard() {
    Turn("1", api::TurnState::ENDED, 1, true);
    Turn("2", api::TurnState::FAILED, 2, true);
    Turn("3", api::TurnState::RUNNING, 0, true);
    Turn("4", api::TurnState::ENDED, 0, true);
    Turn("5", api::TurnState::ENDED, 5, true);
    Turn("6", api::TurnState::SUPERSEDED, 6, true);
    Turn("7", api::TurnState::ENDED, 7, false);
    Turn("8", api::TurnState::ENDED, 8, true);
  }
};

TEST_F(LearnTest, LearningIsRefusedUntilTheHostMayKeepTheRegister) {
  Standard();
  struct Case {
    const char* name;
    std::function<void(Options&)> opts;
    std::function<void()> before;
    std::string session;
    fail::Error want;
  };
  // The cases follow the order of the checks. A missing login source and a signed-out login give
  // different errors: the service raises the first itself, while the second comes from the login
  // and passes through.
  const Case cases[] = {
      {"a bad id", nullptr, nullptr, "se 1", fail::CommonIdentifierMalformed("session")},
      {"not resident", [](Options& o) { o.Resident = false; }, nullptr, "se_1",
       fail::MemoryOnlyResidentHostKeepsMemory()},
      {"no login source", [](Options& o) { o.Login = nullptr; }, nullptr, "se_1",
       fail::MemoryHostSignedOutRunQuav()},
      {"signed out", nullptr, [&] { login_.SignOut(); }, "se_1", fail::LinkHostSignedOutRunQuav()},
      {"no upload", [](Options& o) { o.Upload = false; }, nullptr, "se_1",
       fail::MemoryOffHostNoTurnGoes("session.upload")},
      {"no messages", [](Options& o) { o.UploadMessages = false; }, nullptr, "se_1",
       fail::MemoryOffHostNoTurnGoes("session.upload_messages")},
      {"cut off", nullptr, [&] { login_.SetCutOff(true); }, "se_1",
       fail::MemoryAnotherYourDevicesDisconnectedHost()},
      {"no board", [](Options& o) { o.Board = nullptr; }, nullptr, "se_1",
       fail::MemoryHostSessionsNotReady()},
      {"no such session", nullptr, nullptr, "se_9", fail::MemoryNoSessionHost("se_9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes a case makes through `before` stay in the shared login, so each case first signs
    // in again and lifts the cut-off.
    login_.SignIn(account_.Url());
    login_.SetCutOff(false);
    if (c.before) c.before();
    Options o = Opts();
    if (c.opts) c.opts(o);
    auto s = NewService(o);
    try {
      Learn(*s, c.session);
      ADD_FAILURE() << "no refusal";
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.want.Key());
      EXPECT_EQ(e.Code(), c.want.Code());
      EXPECT_EQ(e.Message(), c.want.Message());
      EXPECT_EQ(e.Field(), c.want.Field());
    }
  }
  EXPECT_THAT(Rows(), IsEmpty());
}

// The turn has ended but not landed, and learning a whole session needs both, so no row is written
// and the report has nothing to send.
TEST_F(LearnTest, ASessionWithNothingLandedQueuesNothing) {
  Turn("1", api::TurnState::ENDED, 1, false);
  auto s = NewService();
  api::LearnFromSessionResult r = Learn(*s);
  EXPECT_EQ(r.Queued, 0);
  EXPECT_EQ(r.Reported, 0);
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_THAT(memory_.Reports(), IsEmpty());
}

TEST_F(LearnTest, LandedEndedTurnsGoInSpansAndAreReportedInTheRequest) {
  Standard();
  auto s = NewService();
  // The turns sent get no outcome, so their rows stay: 5 ready before the report and 5 after it
  // make Reported 0.
  memory_.SetDefaultOutcome(api::TurnReportOutcome::UNSPECIFIED);
  api::LearnFromSessionResult r = Learn(*s);
  EXPECT_EQ(r.Queued, 5);
  EXPECT_EQ(r.Reported, 0) << "nothing answered";
  // Turns 3 and 4 have no end and 7 has not landed; these gaps cut the queue into 1-2, 5-6 and 8.
  EXPECT_THAT(Rows(), ElementsAre("r:1 ready past tu_r_1#0", "r:2 ready past tu_r_1#1",
                                  "r:5 ready past tu_r_5#0", "r:6 ready past tu_r_5#1",
                                  "r:8 ready past -#0"));
  ASSERT_EQ(memory_.Reports().size(), 1u);
  const api::ReportEndedTurnsRequest sent = memory_.Reports()[0];
  EXPECT_EQ(sent.SchemaVersion, 2);
  // Three spans go out as three turns. The first turn of a span carries the rest in its own span
  // list, so turn 2 is found under turn 1 and turn 6 under turn 5.
  ASSERT_EQ(sent.GetTurns().size(), 3u);
  EXPECT_EQ(sent.GetTurns()[0]->State, "ended");
  EXPECT_EQ(sent.GetTurns()[0]->GetSpan().at(0)->State, "failed");
  EXPECT_EQ(sent.GetTurns()[1]->GetSpan().at(0)->State, "superseded");

  // Answered, every row goes and counts as reported.
  memory_.SetDefaultOutcome(api::TurnReportOutcome::STORED);
  // Rows still in the register would keep their turns from being queued again.
  Exec("DELETE FROM memory_turn");
  r = Learn(*s);
  EXPECT_EQ(r.Queued, 5);
  EXPECT_EQ(r.Reported, 5);
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST_F(LearnTest, RowsAlreadyThereStayButALiveWaitingOneBecomesAPastRow) {
  Standard();
  st_->Commit([&](store::Tx& tx) {
    dal::OpenLive(tx, "ac_1", "1", "r", "1", "se_1", 1);  // live, waiting: taken over
    dal::OpenLive(tx, "ac_1", "1", "r", "2", "se_1", 1);  // live, queued: stays
    dal::QueueLive(tx, "ac_1", "1", 5,
                   dal::QueuedTurn{.RuntimeID = "r", .Turn = "2", .SessionID = "se_1"});
    dal::OpenLive(tx, "ac_9", "3", "r", "5", "se_1", 1);  // another login's: stays
  });
  memory_.SetDefaultOutcome(api::TurnReportOutcome::UNSPECIFIED);
  auto s = NewService();
  // Turns 1, 6 and 8 go in: the waiting row of turn 1 gives way, while the rows of 2 and 5 stay
  // and block their turns. No two of the three are neighbours, so each is a span of one without a
  // name.
  EXPECT_EQ(Learn(*s).Queued, 3);
  EXPECT_THAT(Rows(true), ElementsAre("r:1 ready past -#0 ac_1/1", "r:2 - queued -#0 ac_1/1",
                                      "r:5 - waiting -#0 ac_9/3", "r:6 ready past -#0 ac_1/1",
                                      "r:8 ready past -#0 ac_1/1"));
}

TEST_F(LearnTest, ImportsQueueTheTurnsNamedLandedOrNot) {
  Standard();
  Turn("1", api::TurnState::ENDED, 1, true, 100, "se_2");
  auto s = NewService();
  // Turn 7 lands after the first reading; the second look makes its row ready.
  past_->AfterRead([&] { past_->LandLocked("se_1", "tu_r_7"); });
  // Turn 3 is named but still running, and se_2 names no turn, so only 2 and 7 are queued, each in
  // a span of its own. Turn 7 goes in as not landed and is made ready afterwards.
  PastQueued q = s->QueuePast(ctx_, {{"se_1", {"tu_r_2", "tu_r_7", "tu_r_3"}}, {"se_2", {}}});
  EXPECT_EQ(q.Rows, 2);
  EXPECT_EQ(q.Spans, 2);
  EXPECT_EQ(q.Reason, "");
  EXPECT_THAT(Rows(), ElementsAre("r:2 ready past -#0", "r:7 ready past -#0"));
}

TEST_F(LearnTest, AnImportOnAHostThatMayNotLearnSaysWhy) {
  Standard();
  login_.SignOut();
  auto s = NewService();
  PastQueued q = s->QueuePast(ctx_, {{"se_1", {"tu_r_1"}}});
  EXPECT_EQ(q.Rows, 0);
  EXPECT_EQ(q.Reason, "this host is signed out; run quav auth login");
  Options o = Opts();
  o.Board = nullptr;
  login_.SignIn(account_.Url());
  // The missing board is checked outside the blocks that turn a refusal into a reason, so it is
  // thrown.
  EXPECT_THROW(NewService(o)->QueuePast(ctx_, {{"se_1", {"tu_r_1"}}}), fail::Error);
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST_F(LearnTest, ALoginThatMovesWhileTurnsAreQueuedLeavesNoRowOfTheEndedOne) {
  Standard();
  auto s = NewService();
  // Readings: the preconditions, before the turns, after them, after the write.
  login_.During([&] { login_.SignOut(); }, 4);
  // The sign-out comes at the fourth reading, when the row of turn 1 is already committed. The
  // service then follows the login, which drops the row, and answers zero rows.
  PastQueued q = s->QueuePast(ctx_, {{"se_1", {"tu_r_1"}}});
  EXPECT_EQ(q.Rows, 0);
  EXPECT_THAT(Rows(), IsEmpty());

  // A move between the first two readings: nothing counts as landed, so learning queues none.
  login_.SignIn(account_.Url());
  // Signing in again gives the account another epoch, so the two keys differ although the host is
  // signed in at both readings.
  login_.During([&] { login_.SignIn(account_.Url()); }, 3);
  EXPECT_EQ(Learn(*s).Queued, 0);
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST_F(LearnTest, ASettledSessionQueuesItsWaitingRowsThatEndedBeforeItSettled) {
  Turn("1", api::TurnState::ENDED, 10, true);   // ready row: queued
  Turn("2", api::TurnState::ENDED, 20, false);  // not landed: queued, not ready
  Turn("3", api::TurnState::ENDED, 30, false);  // ended after the settling: waits
  Turn("4", api::TurnState::ENDED, 12, true);   // landed, its row not ready: waits
  Turn("5", api::TurnState::RUNNING, 0, false);
  Turn("6", api::TurnState::ENDED, 14, true);  // no row of its own
  st_->Commit([&](store::Tx& tx) {
    for (const char* t : {"1", "2", "3", "4", "5"})
      dal::OpenLive(tx, "ac_1", "1", "r", t, "se_1", 1);
    // Makes the row of turn 1 ready and leaves it waiting. Turn 4 has landed in the past source
    // but gets no such call, so its row lags behind.
    dal::Landed(tx, "ac_1", "r", "1", "tu_r_1", "ended", 1, 2);
  });
  auto s = NewService();
  EXPECT_THAT(s->PendingLearningSessions(ctx_), ElementsAre("se_1"));

  s->LearnSettledSession(ctx_, "se_1", base::Time{});
  EXPECT_EQ(Rows().size(), 5u);
  EXPECT_EQ(Rows()[0], "r:1 ready waiting -#0") << "no settling time: nothing moves";

  // The settling time lies between the ends of turn 2 at 20 seconds and turn 3 at 30. Turns 1 and
  // 2 form one span although only 1 is ready, as readiness does not cut spans.
  s->LearnSettledSession(ctx_, "se_1", clock_.Now() + std::chrono::seconds(25));
  EXPECT_THAT(Rows(), ElementsAre("r:1 ready queued tu_r_1#0", "r:2 - queued tu_r_1#1",
                                  "r:3 - waiting -#0", "r:4 - waiting -#0", "r:5 - waiting -#0"));
  EXPECT_THAT(s->PendingLearningSessions(ctx_), ElementsAre("se_1"));

  login_.SignOut();
  EXPECT_THAT(s->PendingLearningSessions(ctx_), IsEmpty());
  // A settling time an hour ahead would take in turn 3 as well, so it is the sign-out that holds
  // it back.
  s->LearnSettledSession(ctx_, "se_1", clock_.Now() + std::chrono::hours(1));
  EXPECT_EQ(Rows()[2], "r:3 - waiting -#0") << "signed out: nothing moves";
}

TEST_F(LearnTest, ForgettingASessionDropsItsRowsOfEveryLogin) {
  st_->Commit([&](store::Tx& tx) {
    // Two logins hold rows of se_1, because a deletion goes by the session alone, without a login
    // key. The row of se_2 shows that other sessions are kept.
    dal::OpenLive(tx, "ac_1", "1", "a", "1", "se_1", 1);
    dal::OpenLive(tx, "ac_2", "7", "b", "1", "se_1", 1);
    dal::OpenLive(tx, "ac_1", "1", "c", "1", "se_2", 1);
  });
  auto s = NewService();
  s->ForgetSession(ctx_, "se_1");
  EXPECT_THAT(Rows(), ElementsAre("c:1 - waiting -#0"));
}

}  // namespace
}  // namespace quav::memory::service
