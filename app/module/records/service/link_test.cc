// The devices feed through the real account link: the scripted account server's device link,
// the real client and the link's worker hand the frames to the copy, which a long poll then
// sees move; signing in as another account, and a frame under a token no longer current.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/dbschema/records/steps.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/module/records/service/service.h"
#include "app/module/records/service/service_testing.h"
#include "server/api/model/account.h"
#include "server/api/model/feed.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr base::Duration kWait = 30 * base::kSecond;

class DeviceLinkFeedTest : public link::service::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    accounts_.Add({.id = "acc_2", .email = "bo@example.com", .password = "pw", .username = "bo"});
    st_->Migrate(dbschema::records::kService, dbschema::records::Steps());
    link::service::Options o;
    o.Link = true;
    link_ = Make(std::move(o));
    Needs n;
    n.Login = link_.get();
    n.Sync = true;
    records_ = std::make_unique<Service>(*st_, std::move(n));
    link_->FollowLink(&records_->linkFeed());
    loop_ = std::thread([this] { link_->RunLink(scope_.context()); });
  }
  void TearDown() override {
    scope_.Cancel();
    if (loop_.joinable()) loop_.join();
    link_->FollowLink(nullptr);
    records_.reset();
    link_.reset();
    AccountFixture::TearDown();
  }
  // The devices channel of the n-th link the host opened, once it carries it.
  std::shared_ptr<server::testing::Link> DevicesLink(size_t n) {
    auto l = server_.AwaitLink(base::Context().WithTimeout(kWait), n);
    EXPECT_TRUE(l && l->AwaitChannels(base::Context().WithTimeout(kWait), {"devices"}));
    return l;
  }
  api::WaitAccountResult Wait(const std::string& held) {
    api::WaitAccountRequest req;
    req.WaitMs = 30000;
    req.Held = held;
    return records_->WaitAccount(base::Context().WithTimeout(kWait), req);
  }

  std::unique_ptr<link::service::Service> link_;
  std::unique_ptr<Service> records_;
  base::CancelScope scope_{base::Context()};
  std::thread loop_;
};

TEST_F(DeviceLinkFeedTest, TheDevicesFeedFillsTheCopyAndMovesTheTree) {
  link_->SignIn(base::Context(), link::service::testing::SignInReq("in-1"));
  const port::Login first = records_->signedIn();
  auto l = DevicesLink(1);
  const std::string held = "tree=" + std::to_string(records_->marks().mark("tree"));
  l->Frame("devices", testing::Frame()
                          .Reset()
                          .Put(41, "device", "dev_a", R"({"id":"dev_a"})")
                          .Put(42, "device", "dev_b", R"({"id":"dev_b"})")
                          .Upto(42));
  const api::WaitAccountResult moved = Wait(held);
  ASSERT_TRUE(moved.Moved);
  ASSERT_TRUE(moved.Moved->count("tree"));
  // The reset moves the tree whole; a later frame moves it by its keys.
  const std::string after = "tree=" + std::to_string(moved.Marks->at("tree"));
  l->Frame("devices", testing::Frame().Put(43, "device", "dev_c", "{}").Upto(43));
  const api::WaitAccountResult keyed = Wait(after);
  ASSERT_TRUE(keyed.Moved);
  EXPECT_FALSE(keyed.Moved->at("tree")->Whole);
  EXPECT_THAT(keyed.Moved->at("tree")->Keys.value(), ElementsAre("dev_c"));
  EXPECT_EQ(records_->cursor(first.Server, "devices"), 43);
  EXPECT_TRUE(records_->record(first.Server, "devices", "device", "dev_a"));

  // A frame under the first token once another account signed in meets the login-changed
  // error, and the first signedIn of the new login empties the copy before anything is read.
  link_->SignIn(base::Context(), link::service::testing::SignInReq("in-2", "bo@example.com"));
  try {
    records_->linkFeed().LinkFrame(first.Server, first.Token,
                                   testing::Frame().Put(44, "device", "dev_d", "{}"));
    ADD_FAILURE() << "applied under the old token";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrLoginChanged));
  }
  EXPECT_EQ(records_->signedIn().AccountID, "acc_2");
  EXPECT_FALSE(records_->record(first.Server, "devices", "device", "dev_a"));
  EXPECT_EQ(records_->cursor(first.Server, "devices"), 0);
}

}  // namespace
}  // namespace quav::records::service
