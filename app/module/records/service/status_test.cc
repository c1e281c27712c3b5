// The sync status and sync now over the real syncer: what the status shows per source, the
// overall state, and sync now's retry, bound, cooldown and shared run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/module/records/service/sync_part.h"
#include "app/module/records/service/sync_testing.h"
#include "base/time.h"
#include "server/api/model/account.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using testing::kWait;

class StatusTest : public testing::SyncTest {
 protected:
  std::vector<std::string> Sources(const api::GetSyncStatusResult& st) {
    std::vector<std::string> out;
    for (const auto& s : st.GetSources()) out.push_back(s->Source);
    return out;
  }
  api::SyncNowResult Now(std::optional<int32_t> wait_ms) {
    api::SyncNowRequest req;
    req.WaitMs = wait_ms;
    return svc_->SyncNow(req);
  }
};

TEST_F(StatusTest, ShowsEverySourceWithItsCursorTimeAndCount) {
  const api::GetSyncStatusResult none = svc_->GetSyncStatus({});
  EXPECT_TRUE(none.Enabled);
  EXPECT_FALSE(none.Why);
  EXPECT_EQ(none.State, api::SyncState::SYNCED);
  EXPECT_TRUE(none.Sources && none.Sources->empty());
  EXPECT_TRUE(none.Items && none.Items->empty());

  feeds_.Put("chat", "org", "org_2", R"({"id":"org_2","slug":"zeta"})");
  feeds_.Put("chat", "org", "org_1", R"({"id":"org_1","slug":"acme"})");
  Start();
  for (const char* s : {"chat", "flow", "memory", "project", "session"}) AwaitLive(s);
  svc_->linkFeed().LinkLive(server_.Url(), "tok_1", false, false, "the stream ended");

  const api::GetSyncStatusResult st = svc_->GetSyncStatus({});
  EXPECT_TRUE(st.Enabled);
  // The devices entry not live leaves the state as it is.
  EXPECT_EQ(st.State, api::SyncState::SYNCED);
  EXPECT_THAT(Sources(st), ElementsAre("chat", "devices", "flow", "memory", "project", "session"));
  const api::FeedSync& chat = *st.GetSources()[0];
  EXPECT_TRUE(chat.Live);
  EXPECT_EQ(chat.Seq, 2);
  EXPECT_EQ(chat.Records, 2);
  EXPECT_EQ(chat.SyncedAt, base::FormatRFC3339Milli(clock_.Now()));
  EXPECT_FALSE(chat.LastError);
  EXPECT_EQ(st.GetSources()[1]->GetLastError(), "the stream ended");
  EXPECT_EQ(st.GetSources()[1]->Seq, 0);
  EXPECT_FALSE(st.GetSources()[1]->SyncedAt);
  ASSERT_EQ(st.GetItems().size(), 2u);
  EXPECT_EQ(st.GetItems()[0]->Org, "acme");
  EXPECT_EQ(st.GetItems()[1]->Org, "zeta");
  EXPECT_EQ(st.GetItems()[0]->Seq, 2);
  EXPECT_TRUE(st.GetItems()[0]->Live);

  // The count follows the copy: a frame applied, the count read afresh.
  feeds_.Put("chat", "org", "org_3", R"({"id":"org_3","slug":"mid"})");
  const base::Context ctx = base::Context().WithTimeout(kWait);
  for (;;) {
    const auto moved = svc_->marks().MarksChanged();
    if (svc_->listings().record(server_.Url(), "chat", "org", "org_3")) break;
    ASSERT_TRUE(moved->Wait(ctx));
  }
  const api::GetSyncStatusResult later = svc_->GetSyncStatus({});
  EXPECT_EQ(later.GetSources()[0]->Records, 3);
  EXPECT_EQ(later.GetItems().size(), 3u);
}

// A source not live without an error makes the state SYNCING; one with an error OFFLINE,
// whichever comes first by name.
struct StateCase {
  const char* silent;
  const char* refused;
};

class StateTest : public StatusTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTest, ANotLiveSourceWithAnErrorMakesItOffline) {
  feeds_.Silent(GetParam().silent, true);
  feeds_.Refuse(GetParam().refused, "FAILED_PRECONDITION", "not here");
  Start();
  // The other sources the state follows are live first, so that only the two held back move it.
  for (const std::string s : {"chat", "memory", "project", "session"}) {
    if (s != GetParam().silent && s != GetParam().refused) AwaitLive(s);
  }
  AwaitStatus(
      [&] {
        const auto e = Entry(GetParam().refused);
        return e && e->LastError;
      },
      "refused");
  EXPECT_EQ(svc_->GetSyncStatus({}).State, api::SyncState::OFFLINE);
  feeds_.Refuse(GetParam().refused, "", "");
  // Sync now retries the failed source at once (the test's clock never moves), and waits while
  // the silent one keeps the state SYNCING.
  const api::SyncNowResult now = Now(0);
  EXPECT_TRUE(now.Retried);
  AwaitLive(GetParam().refused);
  EXPECT_EQ(svc_->GetSyncStatus({}).State, api::SyncState::SYNCING);
  feeds_.Silent(GetParam().silent, false);
  AwaitLive(GetParam().silent);
  EXPECT_EQ(svc_->GetSyncStatus({}).State, api::SyncState::SYNCED);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, StateTest, ::testing::Values(StateCase{"chat", "memory"}, StateCase{"memory", "chat"}),
    [](const auto& info) { return std::string(info.param.silent) + "Silent"; });

TEST_F(StatusTest, SyncNowRefusesAWaitOutOfRange) {
  for (int32_t ms : {-1, 30001}) {
    SCOPED_TRACE(ms);
    try {
      Now(ms);
      ADD_FAILURE() << "taken";
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), "records.wait_ms_must_0_30000");
      EXPECT_EQ(e.Message(), "wait_ms must be 0 to 30000");
    }
  }
}

TEST_F(StatusTest, SyncNowWithinTheCooldownOnlyReports) {
  Start();
  // The session feed's frames fire the session-ops wake too: all in before it is taken.
  for (const char* s : {"chat", "memory", "project", "session"}) AwaitLive(s);
  const api::SyncNowResult first = Now(0);
  EXPECT_TRUE(first.Retried);
  ASSERT_TRUE(first.Status);
  clock_.Advance(2 * base::kSecond);
  const auto ops = svc_->OpsMoved();
  const api::SyncNowResult second = Now(std::nullopt);
  EXPECT_FALSE(second.Retried);
  ASSERT_TRUE(second.Status);
  EXPECT_FALSE(ops->Notified()) << "a call within the cooldown woke the op watchers";
  clock_.Advance(3 * base::kSecond);
  EXPECT_TRUE(Now(0).Retried);
}

TEST_F(StatusTest, ACallDuringARunSharesIt) {
  feeds_.Silent("chat", true);
  Start();
  // The session feed's frames fire the session-ops wake too: all in before it is taken.
  for (const char* s : {"memory", "project", "session"}) AwaitLive(s);
  const auto ops = svc_->OpsMoved();
  auto first = std::async(std::launch::async, [&] { return Now(30000); });
  // The run has begun once it fired the session-ops wake.
  ASSERT_TRUE(ops->Wait(base::Context().WithTimeout(kWait)));
  const std::shared_ptr<const base::Signal> joined = svc_->sync().nowJoined();
  ASSERT_NE(joined, nullptr);
  auto second = std::async(std::launch::async, [&] { return Now(30000); });
  // The second caller waits on the run before the source that holds it speaks.
  ASSERT_TRUE(joined->Wait(base::Context().WithTimeout(kWait)));
  feeds_.Silent("chat", false);
  const api::SyncNowResult a = first.get();
  const api::SyncNowResult b = second.get();
  EXPECT_TRUE(a.Retried);
  EXPECT_FALSE(b.Retried);
  EXPECT_EQ(a.Status->State, api::SyncState::SYNCED);
  EXPECT_EQ(b.Status->State, api::SyncState::SYNCED);
}

TEST_F(StatusTest, SignedOutWithSyncingOnIsOff) {
  login_.Set(std::nullopt);
  const api::GetSyncStatusResult st = svc_->GetSyncStatus({});
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.GetWhy(), "signed out");
  EXPECT_EQ(st.State, api::SyncState::OFF);
  const api::SyncNowResult now = Now(0);
  EXPECT_TRUE(now.Retried);
  EXPECT_EQ(now.Status->State, api::SyncState::OFF);
}

}  // namespace
}  // namespace quav::records::service
