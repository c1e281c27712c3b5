// The service's start, the register following the login, and the background work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/module/memory/dal/dal.h"
#include "app/module/memory/service/service.h"
#include "app/module/memory/service/service_testing.h"
#include "server/api/model/account.h"
#include "server/api/model/memory.h"

namespace quav::memory::service {
namespace {

using server::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LifecycleTest : public testing::ServiceTest {
 protected:
  // One row of the current login, one of another epoch of its account and one of another account;
  // following the login must keep the first alone.
  void Rows3() {
    st_->Commit([&](store::Tx& tx) {
      dal::OpenLive(tx, "ac_1", "1", "a", "1", "se_1", NowMs());
      dal::OpenLive(tx, "ac_1", "0", "b", "1", "se_1", NowMs());
      dal::OpenLive(tx, "ac_2", "1", "c", "1", "se_1", NowMs());
    });
  }
  std::string ReportError(Service& s) {
    return s.GetMemoryStatus(api::GetMemoryStatusRequest{}).GetLastReportError();
  }
  // Leaves a report error behind: one queued, ready row of the login, refused.
  void RefusedReport(Service& s) {
    ReadyPast("z", "tu_z", login_.CurrentLogin().Epoch);
    memory_.SetOutcome("tu_z", api::TurnReportOutcome::REFUSED, "no");
    s.Report(ctx_);
  }
};

TEST_F(LifecycleTest, AResidentHostWithoutMessageUploadStartsEmptyAndKeepsNoRows) {
  // One upload setting is off in each pass, since either is enough for Start to empty the register
  // and for a prompt to leave no row.
  for (const bool messages : {true, false}) {
    SCOPED_TRACE(messages);
    Options o = Opts();
    o.UploadMessages = messages;
    o.Upload = !messages;
    Rows3();
    auto s = NewService(o);
    s->Start();
    EXPECT_THAT(Rows(), IsEmpty());
    Prompt p;
    p.RuntimeID = "x";
    p.Turn = "1";
    p.SessionID = "se_1";
    s->SubmitPrompt(ctx_, p);
    EXPECT_THAT(Rows(), IsEmpty());
  }
}

TEST_F(LifecycleTest, TheFirstFollowDropsOtherLoginsWithoutCountingAsAMove) {
  Rows3();
  auto s = NewService();
  s->Start();
  EXPECT_THAT(Rows(), ElementsAre("a:1 - waiting -#0"));

  // Placed after Start, whose own drop of two rows would have forgotten the error.
  RefusedReport(*s);
  ASSERT_FALSE(ReportError(*s).empty());
  s->Follow();
  EXPECT_FALSE(ReportError(*s).empty()) << "nothing dropped, the login did not move";

  // A new epoch of the same account drops its earlier rows and forgets the report.
  login_.SignIn(account_.Url());
  s->Follow();
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_EQ(ReportError(*s), "");
}

TEST_F(LifecycleTest, SigningOutDropsEveryRowAndForgetsTheReport) {
  auto s = NewService();
  s->Start();
  RefusedReport(*s);
  // With rows of other logins there too, the empty register shows that signing out drops
  // everything, not just the rows of the login that ended.
  Rows3();
  login_.SignOut();
  s->Follow();
  EXPECT_THAT(Rows(), IsEmpty());
  api::GetMemoryStatusResult st = s->GetMemoryStatus(api::GetMemoryStatusRequest{});
  EXPECT_FALSE(st.IsSetLastReportError());
  EXPECT_FALSE(st.IsSetLastReportedAt());
}

TEST_F(LifecycleTest, AHostThatIsNotResidentRunsNothingButAnswersItsStatus) {
  Options o = Opts();
  o.Resident = false;
  Rows3();
  auto s = NewService(o);
  s->Start();
  // Nothing cancels this context, so a Run that entered its loops here would not come back.
  s->Run(base::Context());  // returns at once
  s->TurnsLanded(ctx_, "ac_1", {});
  s->Report(ctx_);
  EXPECT_THAT(memory_.Reports(), IsEmpty());
  EXPECT_EQ(s->GetMemoryStatus(api::GetMemoryStatusRequest{}).WaitingTurns, 1)
      << "the follow step still keeps the login's rows only";
}

TEST_F(LifecycleTest, TheBackgroundTasksReportOnAWakeFollowTheLoginAndEndWithTheContext) {
  auto s = NewService();
  s->Start();
  base::CancelScope stop(base::Context{});
  std::jthread run([&] { s->Run(stop.context()); });

  // Many wakes between two runs make at most one pending run; each run reports what is ready.
  ReadyPast("p", "tu_p");
  s->ReportSoon();
  s->ReportSoon();
  ASSERT_TRUE(memory_.AwaitReports(ctx_, 1));

  Rows3();
  login_.SignOut();
  // The following happens on the other thread, so the test waits for it before reading the rows.
  ASSERT_TRUE(login_.Settle());
  EXPECT_THAT(Rows(), IsEmpty());

  // Both loops wait on this context, and Run joins its report thread before it returns, so without
  // the cancel the join would block.
  stop.Cancel();
  run.join();
}

}  // namespace
}  // namespace quav::memory::service
