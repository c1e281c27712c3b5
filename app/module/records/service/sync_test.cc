// The feed syncer over the real client and the scripted account server's record feeds: sources
// going live at their first upto, resets, the read-again after a passed-through write, the
// server's reconnect-after and refusals, readLive's bounded wait, signing out, a cut-off login,
// and the session feed followed for hosted agents alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "app/internal/workboard/workboard.h"
#include "app/module/records/service/sync_part.h"
#include "app/module/records/service/sync_testing.h"
#include "server/api/model/account.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kWait;

const char kOrg[] = R"({"id":"org_1","slug":"acme"})";

class SyncerTest : public testing::SyncTest {
 protected:
  // Waits until the copy holds the record.
  void AwaitRecord(std::string_view source, std::string_view kind, std::string_view key) {
    const base::Context ctx = base::Context().WithTimeout(kWait);
    for (;;) {
      const auto moved = svc_->marks().MarksChanged();
      if (svc_->listings().record(server_.Url(), source, kind, key)) return;
      if (!moved->Wait(ctx)) {
        ADD_FAILURE() << "never copied: " << key;
        return;
      }
    }
  }
  void AwaitCarried(const std::set<std::string>& sources) {
    auto l = server_.AwaitLink(base::Context().WithTimeout(kWait));
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->AwaitChannels(base::Context().WithTimeout(kWait), sources));
  }
  const std::set<std::string> kAll{"chat", "flow", "memory", "project", "session"};
};

TEST_F(SyncerTest, EverySourceGoesLiveAtItsFirstUptoAndLogsItOnce) {
  feeds_.Put("chat", "org", "org_1", kOrg);
  EXPECT_FALSE(Live("chat"));
  Start();
  for (const char* s : {"chat", "memory", "project", "session"}) AwaitLive(s);
  EXPECT_EQ(svc_->copy().cursor(server_.Url(), "chat"), 1);
  // The chat copy's live flag follows, for the long polls.
  const base::Context ctx = base::Context().WithTimeout(kWait);
  for (;;) {
    const auto moved = svc_->marks().MarksChanged();
    if (svc_->marks().snapshot().live) break;
    ASSERT_TRUE(moved->Wait(ctx));
  }

  // Frames after the first: applied, and nothing more logged.
  feeds_.Put("chat", "org", "org_2", R"({"id":"org_2","slug":"bee"})");
  AwaitRecord("chat", "org", "org_2");
  EXPECT_EQ(svc_->copy().cursor(server_.Url(), "chat"), 2);
  EXPECT_EQ(Lines("copy live", "chat"), 1);
  EXPECT_EQ(Lines("copy not live", "chat"), 0);

  // Hints without records move the agents whole and leave the copy as it is.
  const int64_t agents = svc_->marks().mark("agents");
  api::FeedFrame hints;
  auto h = std::make_shared<api::FeedHint>();
  h->Kind = "agent";
  h->Key = "a1";
  hints.Hints = std::vector<std::shared_ptr<api::FeedHint>>{h};
  hints.Upto = 99;
  server_.Links().back()->Frame("chat", hints);
  for (;;) {
    const auto moved = svc_->marks().MarksChanged();
    if (svc_->marks().mark("agents") > agents) break;
    ASSERT_TRUE(moved->Wait(ctx));
  }
  EXPECT_EQ(svc_->copy().cursor(server_.Url(), "chat"), 2);
}

TEST_F(SyncerTest, AResetIsNotLiveUntilItsUpto) {
  feeds_.Put("chat", "org", "org_1", kOrg);
  Start();
  AwaitLive("chat");
  feeds_.Reset("chat");
  AwaitStatus([&] { return Lines("copy live", "chat") == 2; }, "live again");
  EXPECT_EQ(Lines("copy not live", "chat"), 1);
  for (const auto& r : logged_->Records()) {
    if (r.msg != "copy not live") continue;
    for (const auto& a : r.attrs) {
      if (a.key == "error") EXPECT_EQ(std::get<std::string>(a.value), "");
    }
  }
  EXPECT_TRUE(svc_->listings().record(server_.Url(), "chat", "org", "org_1"));
  EXPECT_EQ(Entry("chat")->LastError, std::nullopt);
}

// A source read from the start (a reset up to the head) while a write passed through this host
// is read once more at once, without a back-off (the test's clock never moves) and without
// going not live; without such a write the first read stands.
class ReadAgainTest : public SyncerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadAgainTest, AWritePassedDuringAFreshReadReadsTheFeedAgain) {
  const bool wrote = GetParam();
  feeds_.Put("chat", "org", "org_1", kOrg);
  feeds_.Silent("chat", true);
  Start();
  AwaitCarried(kAll);
  if (wrote) svc_->hooks().Wrote(testing::AWrite());
  feeds_.Silent("chat", false);
  AwaitLive("chat");
  EXPECT_EQ(Openings("chat"), wrote ? 2 : 1);
  EXPECT_EQ(Lines("copy not live", "chat"), 0);
  EXPECT_EQ(Lines("copy live", "chat"), 1);
  EXPECT_TRUE(svc_->listings().record(server_.Url(), "chat", "org", "org_1"));
}

INSTANTIATE_TEST_SUITE_P(Writes, ReadAgainTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Wrote" : "None"; });

TEST_F(SyncerTest, AReconnectAfterIsWaitedInFull) {
  Start();
  for (const char* s : {"chat", "flow", "memory", "project", "session"}) AwaitLive(s);
  const base::Instant ended = clock_.Steady();
  feeds_.EndLinks(90 * base::kSecond);
  AwaitStatus(
      [&] {
        const api::GetSyncStatusResult st = svc_->GetSyncStatus({});
        return std::all_of(st.GetSources().begin(), st.GetSources().end(),
                           [](const auto& s) { return !s->Live && s->LastError; });
      },
      "every source ended");
  // Every worker (five sources) waits, and the syncer for its next look: beyond the back-off's
  // ceiling of 30 s, the server's time is kept.
  clock_.AwaitSleepers(6);
  clock_.AwaitDeadline(ended + 90 * base::kSecond);
  EXPECT_EQ(svc_->GetSyncStatus({}).State, api::SyncState::OFFLINE);
  EXPECT_EQ(Lines("copy not live", "chat"), 1);
  clock_.Advance(90 * base::kSecond);
  for (const char* s : {"chat", "flow", "memory", "project", "session"}) AwaitLive(s);
  EXPECT_EQ(Entry("chat")->LastError, std::nullopt);
  EXPECT_EQ(server_.Links().size(), 2u);
}

TEST_F(SyncerTest, ARefusedSourceReadsNotLiveAtOnceAndAnUnknownTokenWakesTheOps) {
  feeds_.Refuse("memory", "FAILED_PRECONDITION", "memory is off here");
  Start();
  AwaitLive("chat");
  AwaitStatus([&] { return Entry("memory") && Entry("memory")->LastError; }, "memory refused");
  EXPECT_THAT(*Entry("memory")->LastError, HasSubstr("memory is off here"));
  // Retrying, yet not waited for: the clock never moves here.
  EXPECT_FALSE(svc_->sync().readLive("memory", Current()));
  EXPECT_TRUE(svc_->sync().readLive("chat", Current()));
  EXPECT_EQ(svc_->GetSyncStatus({}).State, api::SyncState::OFFLINE);

  const auto ops = svc_->OpsMoved();
  feeds_.Refuse("chat", "UNAUTHENTICATED", "the token is not valid");
  EXPECT_TRUE(ops->Wait(base::Context().WithTimeout(kWait)));
  AwaitLive("chat", false);
}

// A reader waits at most FeedWait (5 s) from when the first reader asked for the source, or from
// its worker's start, and no longer than it takes the source to go live.
TEST_F(SyncerTest, ReadLiveWaitsAtMostFeedWaitFromTheFirstAsking) {
  const base::Instant asked = clock_.Steady();
  // No syncer runs yet: nothing to wait for, but the asking is noted.
  EXPECT_FALSE(svc_->sync().readLive("chat", Current()));
  clock_.Advance(3 * base::kSecond);
  const base::Instant started = clock_.Steady();
  feeds_.Silent("chat", true);
  feeds_.Silent("project", true);
  Start();
  AwaitLive("memory");

  auto chat =
      std::async(std::launch::async, [&] { return svc_->sync().readLive("chat", Current()); });
  clock_.AwaitDeadline(asked + 5 * base::kSecond);  // 2 s from now
  clock_.Advance(2 * base::kSecond);
  EXPECT_FALSE(chat.get());
  // Past its deadline a reader answers at once.
  EXPECT_FALSE(svc_->sync().readLive("chat", Current()));

  auto project =
      std::async(std::launch::async, [&] { return svc_->sync().readLive("project", Current()); });
  clock_.AwaitDeadline(started + 5 * base::kSecond);
  feeds_.Silent("project", false);
  EXPECT_TRUE(project.get());

  // Another login's reader has nothing to wait for.
  port::Login other = Current();
  other.Token = "tok_other";
  EXPECT_FALSE(svc_->sync().readLive("project", other));
  EXPECT_FALSE(svc_->sync().sourceLive(server_.Url(), "tok_other", "project"));
}

TEST_F(SyncerTest, SigningOutStopsTheWorkersAndDropsTheCopy) {
  feeds_.Put("chat", "org", "org_1", kOrg);
  Start();
  AwaitLive("chat");
  ASSERT_GT(Count("SELECT count(*) FROM records_record"), 0);
  login_.Set(std::nullopt);
  AwaitStatus(
      [&] {
        return Count("SELECT count(*) FROM records_record") == 0 &&
               Count("SELECT count(*) FROM records_feed") == 0;
      },
      "the copy dropped");
  const api::GetSyncStatusResult st = svc_->GetSyncStatus({});
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.GetWhy(), "signed out");
  EXPECT_EQ(st.State, api::SyncState::OFF);
  EXPECT_TRUE(st.GetSources().empty());
  EXPECT_FALSE(svc_->marks().snapshot().live);
}

// Another token stops the workers of the old one and starts its own; what the copy holds of
// another server goes before the workers start.
TEST_F(SyncerTest, ANewLoginGetsWorkersOfItsOwnAndTheCopyOfItsServerAlone) {
  Exec(
      "INSERT INTO records_record (server, source, kind, key, parent, sort, body, seq) VALUES "
      "('https://old.test', 'chat', 'org', 'o1', '', 0, '{}', 1)");
  Start();
  AwaitLive("chat");
  EXPECT_EQ(Count("SELECT count(*) FROM records_record WHERE server = 'https://old.test'"), 0);

  port::Login next = Current();
  next.Token = "tok_2";
  login_.Set(next);
  AwaitStatus([&] { return svc_->sync().sourceLive(server_.Url(), "tok_2", "chat"); },
              "tok_2 live");
  EXPECT_FALSE(Live("chat"));
  EXPECT_TRUE(svc_->sync().readLive("chat", next));
  // Each worker streamed under its own token.
  std::set<std::string> tokens;
  for (const auto& l : server_.Links()) tokens.insert(l->Opening().header.Get("Authorization"));
  EXPECT_EQ(tokens.size(), 2u);
}

TEST_F(SyncerTest, AHostThatIsNotResidentFollowsNothing) {
  svc_ = Make([this](Options& o) {
    o.Server = &client_;
    o.Sync = false;
  });
  svc_->sync().RunSync(base::Context());  // returns at once
  EXPECT_TRUE(svc_->GetSyncStatus({}).GetSources().empty());
  EXPECT_FALSE(svc_->sync().readLive("chat", Current()));
}

TEST_F(SyncerTest, ACutOffLoginKeepsOnlyTheDevicesEntry) {
  Start();
  for (const char* s : {"chat", "memory", "project", "session"}) AwaitLive(s);
  svc_->linkFeed().LinkLive(server_.Url(), "tok_1", true, false, "");
  port::Login cut = Current();
  cut.CutOff = true;
  login_.Set(cut);
  AwaitStatus(
      [&] {
        const auto st = svc_->GetSyncStatus({});
        return st.GetSources().size() == 1;
      },
      "workers stopped");
  EXPECT_EQ(Entry("devices")->Live, true);
  EXPECT_FALSE(svc_->sync().readLive("chat", cut));
  EXPECT_TRUE(svc_->sync().readLive("devices", cut));

  // The link's worker ended: its entry goes.
  svc_->linkFeed().LinkLive(server_.Url(), "tok_1", false, true, "");
  EXPECT_EQ(Entry("devices"), nullptr);
}

class HostedAgentsTest : public SyncerTest {
 protected:
  void SetUp() override {
    edit_ = [this](Options& o) {
      o.Sync = false;
      o.Board = &board_;
    };
    SyncerTest::SetUp();
  }
  workboard::Board board_;
};

TEST_F(HostedAgentsTest, WithSyncOffTheSessionFeedIsFollowedForHostedAgents) {
  const api::GetSyncStatusResult off = svc_->GetSyncStatus({});
  EXPECT_FALSE(off.Enabled);
  EXPECT_THAT(off.GetWhy(), HasSubstr("only a resident host does, with records.sync on"));
  EXPECT_EQ(off.State, api::SyncState::OFF);

  Start();
  board_.PublishAgents({{.Name = "helper", .Workdir = "/w"}});
  AwaitLive("session");
  EXPECT_EQ(Entry("chat"), nullptr);
  // The agents gone, the running worker stays.
  board_.PublishAgents({});
  feeds_.Put("session", "session", "dev_1/s1", R"({"id":"s1"})");
  AwaitRecord("session", "session", "dev_1/s1");
  EXPECT_TRUE(Live("session"));
  std::vector<std::string> sources;
  const api::GetSyncStatusResult st = svc_->GetSyncStatus({});
  for (const auto& s : st.GetSources()) sources.push_back(s->Source);
  EXPECT_THAT(sources, ElementsAre("session"));
}

}  // namespace
}  // namespace quav::records::service
