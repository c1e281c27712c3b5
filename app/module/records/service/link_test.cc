// The devices feed through the real account link: the scripted account server's device link,
// the real client and the link's worker hand the frames to the copy, which a long poll then
// sees move; signing in as another account, and a frame under a token no longer current.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/dbschema/records/steps.h"
#include "app/module/link/service/faces.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/module/records/service/service.h"
#include "app/module/records/service/service_testing.h"
#include "app/port/records.h"
#include "app/port/testing/records.h"
#include "base/signal.h"
#include "server/api/model/account.h"
#include "server/api/model/feed.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr base::Duration kWait = 30 * base::kSecond;

// The link's reports passed on to the copy's feed, but for frames held in the link's worker
// until the test lets them go: the first frame under a token, or under any token but it.
class HeldFeed : public port::testing::FakeLinkFeed {
 public:
  struct Hold {
    std::string token;
    bool other = false;  // any token but this one
    bool taken = false;
    base::Signal arrived, go, done;
    std::exception_ptr error;  // what the copy's feed said of the frame
  };

  explicit HeldFeed(port::LinkFeed& feed) { to = &feed; }

  std::shared_ptr<Hold> HoldNext(std::string token, bool other = false) {
    auto h = std::make_shared<Hold>();
    h->token = std::move(token);
    h->other = other;
    std::lock_guard lock(mu_);
    holds_.push_back(h);
    return h;
  }
  // Lets every held frame go, and the ones to come.
  void LetAllGo() {
    std::lock_guard lock(mu_);
    for (const auto& h : holds_) h->go.Notify();
  }

  void LinkFrame(std::string_view server, std::string_view token,
                 const api::FeedFrame& frame) override {
    std::shared_ptr<Hold> h;
    {
      std::lock_guard lock(mu_);
      for (const auto& c : holds_) {
        if (!c->taken && (c->token == token) != c->other) {
          c->taken = true;
          h = c;
          break;
        }
      }
    }
    if (!h) return FakeLinkFeed::LinkFrame(server, token, frame);
    h->arrived.Notify();
    h->go.Wait();
    try {
      FakeLinkFeed::LinkFrame(server, token, frame);
    } catch (...) {
      h->error = std::current_exception();
    }
    h->done.Notify();
    if (h->error) std::rethrow_exception(h->error);
  }

 private:
  std::mutex mu_;  // guards holds_
  std::vector<std::shared_ptr<Hold>> holds_;
};

class DeviceLinkFeedTest : public link::service::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    accounts_.Add({.id = "acc_2", .email = "bo@example.com", .password = "pw", .username = "bo"});
    st_->Migrate(dbschema::records::kService, dbschema::records::Steps());
    link::service::Options o;
    o.Link = true;
    link_ = Make(std::move(o));
    Options n;
    faces_ = std::make_unique<link::service::Faces>(*link_);
    n.Login = faces_.get();
    n.Sync = true;
    records_ = std::make_unique<Service>(*st_, std::move(n));
    feed_ = std::make_unique<HeldFeed>(records_->linkFeed());
    link_->FollowLink(feed_.get());
    loop_ = std::jthread([this] { link_->RunLink(scope_.context()); });
  }
  void TearDown() override {
    feed_->LetAllGo();
    scope_.Cancel();
    if (loop_.joinable()) loop_.join();
    link_->FollowLink(nullptr);
    feed_.reset();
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
  std::unique_ptr<link::service::Faces> faces_;
  std::unique_ptr<Service> records_;
  std::unique_ptr<HeldFeed> feed_;
  base::CancelScope scope_{base::Context()};
  std::jthread loop_;
};

TEST_F(DeviceLinkFeedTest, TheDevicesFeedFillsTheCopyAndMovesTheTree) {
  // The link's first frame, the server's catch-up with the account's devices, lands before the
  // frames the test sends.
  std::shared_ptr<HeldFeed::Hold> caught_up = feed_->HoldNext("", /*other=*/true);
  caught_up->go.Notify();
  link_->SignIn(base::Context(), link::service::testing::SignInReq("in-1"));
  const port::Login first = records_->login().signedIn();
  auto l = DevicesLink(1);
  ASSERT_TRUE(caught_up->done.Wait(base::Context().WithTimeout(kWait)));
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
  EXPECT_EQ(records_->copy().cursor(first.Server, "devices"), 43);
  EXPECT_TRUE(records_->listings().record(first.Server, "devices", "device", "dev_a"));

  // A frame the first link reads once another account signed in meets the login-changed
  // error; the new link's first frame is held, so that the first signedIn of the new login is
  // what empties the copy, before anything is read from it.
  std::shared_ptr<HeldFeed::Hold> old = feed_->HoldNext(first.Token);
  std::shared_ptr<HeldFeed::Hold> fresh = feed_->HoldNext(first.Token, /*other=*/true);
  l->Frame("devices", testing::Frame().Put(44, "device", "dev_d", "{}").Upto(44));
  ASSERT_TRUE(old->arrived.Wait(base::Context().WithTimeout(kWait)));
  link_->SignIn(base::Context(), link::service::testing::SignInReq("in-2", "bo@example.com"));
  old->go.Notify();
  ASSERT_TRUE(old->done.Wait(base::Context().WithTimeout(kWait)));
  ASSERT_TRUE(old->error);
  try {
    std::rethrow_exception(old->error);
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrLoginChanged)) << e.what();
  }
  EXPECT_FALSE(records_->listings().record(first.Server, "devices", "device", "dev_d"));
  EXPECT_TRUE(records_->listings().record(first.Server, "devices", "device", "dev_a"));
  EXPECT_EQ(records_->copy().cursor(first.Server, "devices"), 43);
  EXPECT_FALSE(fresh->done.Notified());

  EXPECT_EQ(records_->login().signedIn().AccountID, "acc_2");
  EXPECT_FALSE(records_->listings().record(first.Server, "devices", "device", "dev_a"));
  EXPECT_EQ(records_->copy().cursor(first.Server, "devices"), 0);

  // The new link's catch-up then applies under the new token.
  fresh->go.Notify();
  ASSERT_TRUE(fresh->done.Wait(base::Context().WithTimeout(kWait)));
  EXPECT_FALSE(fresh->error);
  EXPECT_FALSE(records_->listings().record(first.Server, "devices", "device", "dev_a"));
}

}  // namespace
}  // namespace quav::records::service
