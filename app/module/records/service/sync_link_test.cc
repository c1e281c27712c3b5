// The feed syncer beside the real account link, on one device link of the scripted account
// server whose accounts decide the openings: the record feeds and the devices feed each live,
// the devices entry kept by the link's reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/caller/server/testing/feeds.h"
#include "app/dbschema/records/steps.h"
#include "app/module/link/service/faces.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/module/records/service/service.h"
#include "base/signal.h"
#include "server/api/model/account.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;

constexpr base::Duration kWait = 30 * base::kSecond;

class SyncBesideTheLinkTest : public link::service::testing::AccountFixture {
 protected:
  // The order matters: the tables exist before the service that uses them, and the faces before
  // the options that point at them. The link is told of the records' feed last, when both services
  // stand.
  void SetUp() override {
    AccountFixture::SetUp();
    st_->Migrate(dbschema::records::kService, dbschema::records::Steps());
    link::service::Options o;
    o.Link = true;
    link_ = Make(std::move(o));
    Options n;
    n.Server = &client_;
    faces_ = std::make_unique<link::service::Faces>(*link_);
    n.Login = faces_.get();
    n.Sync = true;
    n.Resident = true;
    records_ = std::make_unique<Service>(*st_, std::move(n));
    link_->FollowLink(&records_->linkFeed());
  }
  // Both tasks are cancelled and joined before anything they use goes. The link then lets go of
  // the records' feed before the records service that owns it is destroyed.
  void TearDown() override {
    scope_.Cancel();
    for (auto& t : tasks_) t.join();
    link_->FollowLink(nullptr);
    records_.reset();
    link_.reset();
    AccountFixture::TearDown();
  }
  void Start() {
    tasks_.emplace_back([this] { link_->RunLink(scope_.context()); });
    tasks_.emplace_back([this] { records_->Run(scope_.context()); });
  }
  // The signal is fetched before the status is read, so a change between the two still ends the
  // wait. The size is checked as well because all_of is true of an empty list: before any worker
  // exists, the sources would otherwise pass as all live. Six are the five record feeds and the
  // devices entry.
  api::GetSyncStatusResult AwaitAllLive() {
    const base::Context ctx = base::Context().WithTimeout(kWait);
    for (;;) {
      const auto moved = records_->sync().SyncChanged();
      api::GetSyncStatusResult st = records_->GetSyncStatus({});
      const auto& s = st.GetSources();
      if (s.size() == 6 && std::all_of(s.begin(), s.end(), [](const auto& f) { return f->Live; })) {
        return st;
      }
      if (!moved->Wait(ctx)) {
        ADD_FAILURE() << "never all live: " << st.String();
        return st;
      }
    }
  }

  server::testing::Feeds feeds_{server_};  // after the accounts, keeping their hooks
  std::unique_ptr<link::service::Service> link_;
  std::unique_ptr<link::service::Faces> faces_;
  std::unique_ptr<Service> records_;
  base::CancelScope scope_{base::Context()};
  std::vector<std::jthread> tasks_;
};

// Signing in comes before the tasks start, so the syncer finds a login on its first pass. The
// record put beforehand has to travel through the chat feed into the copy: its slug "acme" comes
// back as the Org of the one status item.
TEST_F(SyncBesideTheLinkTest, EveryFeedIsLiveOnTheOneLinkOfTheSignedInDevice) {
  feeds_.Put("chat", "org", "org_1", R"({"id":"org_1","slug":"acme"})");
  link_->SignIn(base::Context(), link::service::testing::SignInReq("in-1"));
  Start();
  const api::GetSyncStatusResult st = AwaitAllLive();
  std::vector<std::string> sources;
  for (const auto& s : st.GetSources()) sources.push_back(s->Source);
  // The names are expected in alphabetical order, which differs from the order in which the syncer
  // lists its sources.
  EXPECT_THAT(sources, ElementsAre("chat", "devices", "flow", "memory", "project", "session"));
  EXPECT_EQ(st.State, api::SyncState::SYNCED);
  EXPECT_TRUE(st.Enabled);
  ASSERT_EQ(st.GetItems().size(), 1u);
  EXPECT_EQ(st.GetItems()[0]->Org, "acme");
  // One link carries them all, opened under the login's token.
  const auto links = server_.Links();
  // Stops the test here if there is no link, as back() on an empty list is undefined.
  ASSERT_FALSE(links.empty());
  EXPECT_TRUE(
      links.back()->AwaitChannels(base::Context().WithTimeout(kWait),
                                  {"chat", "devices", "flow", "memory", "project", "session"}));
}

}  // namespace
}  // namespace quav::records::service
