// The device link: the worker against the scripted account server through the real client
// (connect, the records meant for this device, deliveries, disconnect and reconnect, sign-out),
// and its retry pauses on a fake clock against a server of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/internal/backoff/backoff.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/port/errors.h"
#include "app/port/server_testing.h"
#include "app/port/testing/records.h"
#include "base/first_signal.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/feed.h"
#include "server/api/model/identity.h"

namespace quav::link::service {
namespace {

constexpr base::Duration kWait = 30 * base::kSecond;

// What the records module would hear of the devices feed.
class Recorder : public port::testing::FakeLinkFeed {
 public:
  Recorder() { cursor = "0"; }
  void LinkConnected(bool connected) override { Note(connected ? "connected" : "unconnected"); }
  void LinkFrame(std::string_view, std::string_view, const api::FeedFrame&) override {
    Note("frame");
  }
  void LinkLive(std::string_view, std::string_view, bool live, bool gone,
                std::string_view) override {
    Note(gone ? "gone" : live ? "live" : "not live");
  }
  void LinkPresence(std::string_view, std::string_view, const api::MemberPresence* p) override {
    Note(p != nullptr ? "presence " + p->AccountID : "presence none");
  }
  void LinkPresenceMoved() override { Note("presence moved"); }

  // Waits until the note was heard.
  bool Await(const std::string& note) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& n : notes_) {
        if (n == note) return true;
      }
      return false;
    });
  }

 private:
  void Note(std::string n) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(n));
    cv_.notify_all();
  }
  std::mutex mu_;  // guards notes_
  std::condition_variable cv_;
  std::vector<std::string> notes_;
};

api::SignInRequest Req(std::string command_id) { return testing::SignInReq(std::move(command_id)); }

class LinkerTest : public testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    Options o;
    o.Link = true;
    s_ = Make(std::move(o));
    loop_ = std::jthread([this] { s_->RunLink(scope_.context()); });
  }
  void TearDown() override {
    scope_.Cancel();
    if (loop_.joinable()) loop_.join();
    s_.reset();
    AccountFixture::TearDown();
  }
  api::AccountStatus Status() { return *s_->GetStatus().Status; }
  // Waits for the link state, each look after the next change.
  bool AwaitLink(api::LinkState want) {
    const base::Context ctx = base::Context().WithTimeout(kWait);
    while (true) {
      auto moved = s_->LinkChanged();
      if (Status().Link.value_or(api::LinkState::UNSPECIFIED) == want) return true;
      if (!moved->Wait(ctx)) return false;
    }
  }
  // Waits until the server took n requests of the operation.
  bool AwaitOp(const std::string& op, size_t n) {
    const base::Context ctx = base::Context().WithTimeout(kWait);
    for (size_t total = server_.Requests().size();; ++total) {
      if (server_.RequestsOf(op).size() >= n) return true;
      if (!server_.AwaitRequests(ctx, total + 1)) return false;
    }
  }
  // Sends a release and waits for it: every record sent before it was acted on by then.
  void Settle(int64_t serial) {
    auto moved = s_->ReleaseChanged();
    accounts_.Release(serial);
    ASSERT_TRUE(moved->Wait(base::Context().WithTimeout(kWait)));
  }

  std::unique_ptr<Service> s_;
  base::CancelScope scope_{base::Context()};
  std::jthread loop_;
};

TEST_F(LinkerTest, ConnectsAndActsOnTheRecordsMeantForThisDevice) {
  Recorder feed;
  s_->FollowLink(&feed);
  s_->SignIn(base::Context(), Req("in-1"));
  ASSERT_TRUE(AwaitLink(api::LinkState::CONNECTED));
  EXPECT_TRUE(feed.Await("connected"));
  EXPECT_TRUE(feed.Await("live"));
  EXPECT_EQ(Status().GetControl(), api::DeviceControl::NONE);
  EXPECT_FALSE(Status().IsSetLinkError());

  // A control of another device changes nothing; one without a name is left out of the status.
  accounts_.Control("dev_other", api::DeviceControl::DISCONNECTED);
  Settle(5);
  EXPECT_EQ(s_->ReleaseSerial(), 5);
  EXPECT_EQ(Status().GetControl(), api::DeviceControl::NONE);
  accounts_.Control(st_->DeviceID(), static_cast<api::DeviceControl>(2));
  Settle(6);
  EXPECT_FALSE(Status().IsSetControl());
  // A release that is not newer moves nothing.
  Settle(7);
  auto releases = s_->ReleaseChanged();
  accounts_.Release(4);
  api::MemberPresence p;
  p.AccountID = "acc_9";
  p.Online = true;
  accounts_.Presence(p);
  EXPECT_TRUE(feed.Await("presence acc_9"));
  EXPECT_TRUE(feed.Await("presence moved"));
  EXPECT_EQ(s_->ReleaseSerial(), 7);

  // A delivery repeated within the hour is handled once and acknowledged each time.
  std::atomic<int> handled{0};
  std::string got;
  s_->Subscribe("device.call", [&](std::string_view key, std::string_view body) {
    got = std::string(key) + "=" + std::string(body);
    ++handled;
  });
  const std::string me = st_->DeviceID();
  accounts_.Deliver(me, "dl_1", "device.call", "k1", "{}", "2027-01-15T08:00:00Z");
  accounts_.Deliver(me, "dl_1", "device.call", "k1", "{}", "2027-01-15T08:00:00Z");
  ASSERT_TRUE(AwaitOp("devices.ReceivedDelivery", 2));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(got, "k1={}");
  clock_.Advance(3601 * base::kSecond);
  accounts_.Deliver(me, "dl_1", "device.call", "k1", "{}", "2027-01-15T08:00:00Z");
  ASSERT_TRUE(AwaitOp("devices.ReceivedDelivery", 3));
  EXPECT_EQ(handled, 2) << "after an hour the same delivery is new again";

  // Signing out stops the worker: OFF with no text, and the feed hears it is gone.
  api::SignOutRequest out;
  out.WriteMeta = std::make_shared<api::WriteMeta>();
  out.WriteMeta->CommandID = "out-1";
  s_->SignOut(base::Context(), out);
  EXPECT_TRUE(feed.Await("gone"));
  EXPECT_TRUE(feed.Await("unconnected"));
  EXPECT_FALSE(Status().SignedIn);
  EXPECT_FALSE(releases->Notified()) << "release 4 was not newer than 5";
}

TEST_F(LinkerTest, ANameChangedElsewhereReachesTheLoginRow) {
  s_->SignIn(base::Context(), Req("in-1"));
  ASSERT_TRUE(AwaitLink(api::LinkState::CONNECTED));
  // Another device renamed the account; a control record of this device has it read again.
  accounts_.Add({.id = "acc_1",
                 .email = "ann@example.com",
                 .password = "pw",
                 .username = "annie",
                 .display_name = "Annie B",
                 .pronouns = static_cast<int64_t>(api::Pronouns::SHE)});
  accounts_.Control(st_->DeviceID(), api::DeviceControl::NONE);
  const base::Context ctx = base::Context().WithTimeout(kWait);
  while (true) {
    auto changed = s_->LoginChanged();
    if (ServiceTestPeer::Get(*s_)->DisplayName == "Annie B") break;
    ASSERT_TRUE(changed->Wait(ctx)) << "the login row never took the new name";
  }
  const Service::login row = *ServiceTestPeer::Get(*s_);
  EXPECT_EQ(row.Username, "annie");
  EXPECT_EQ(row.Email, "") << "the account no longer names a mail address";
  EXPECT_EQ(row.Pronouns, static_cast<int64_t>(api::Pronouns::SHE));
  EXPECT_EQ(row.Token, accounts_.Tokens().back()) << "the login itself stays";
  EXPECT_EQ(s_->CurrentLogin().Username, "annie");
}

TEST_F(LinkerTest, ADisconnectWaitsForAReconnect) {
  s_->SignIn(base::Context(), Req("in-1"));
  ASSERT_TRUE(AwaitLink(api::LinkState::CONNECTED));
  auto login = s_->LoginChanged();
  accounts_.Disconnect(st_->DeviceID());
  ASSERT_TRUE(AwaitLink(api::LinkState::DISCONNECTED));
  api::AccountStatus s = Status();
  EXPECT_EQ(s.GetLinkError(),
            "disconnected from another device of the account; quav device reconnect brings it "
            "back");
  EXPECT_EQ(s.GetControl(), api::DeviceControl::DISCONNECTED);
  EXPECT_TRUE(login->Notified()) << "the login reads as cut off";
  EXPECT_TRUE(s_->CurrentLogin().CutOff);

  // The answer waits for the link to come up again.
  api::ReconnectDeviceResult back = s_->ReconnectDevice(base::Context(), {});
  EXPECT_EQ(back.Status->GetLink(), api::LinkState::CONNECTED);
  EXPECT_FALSE(s_->CurrentLogin().CutOff);
  EXPECT_EQ(server_.RequestsOf("devices.ReconnectDevice").size(), 1u);
}

TEST_F(LinkerTest, AFeedRefusedForTheLoginOrTheDeviceTurnsTheLinkOffWithTheServersWords) {
  struct Case {
    const char* code;
    const char* message;
    bool rejected;  // the refusal marks the login's token rejected
  };
  const Case cases[] = {
      {"UNAUTHENTICATED", "the login was ended", true},
      {"FAILED_PRECONDITION", "devices are not enabled for this account", false},
  };
  const base::Context ctx = base::Context().WithTimeout(kWait);
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    // A sign-in of its own each: a new token, a new worker and a new link.
    s_->SignIn(base::Context(), Req("in-" + std::to_string(n)));
    std::shared_ptr<server::testing::Link> link = server_.AwaitLink(ctx, n);
    ASSERT_TRUE(link) << c.code;
    ASSERT_TRUE(AwaitLink(api::LinkState::CONNECTED)) << c.code;
    link->Ended("devices", c.code, "", c.message);
    if (c.rejected) {
      while (true) {
        auto changed = s_->LoginChanged();
        if (!Status().SignedIn) break;
        ASSERT_TRUE(changed->Wait(ctx)) << "the login was never rejected";
      }
      EXPECT_EQ(Status().GetSignInError(), c.message);
      EXPECT_FALSE(Status().IsSetLink()) << "a login no longer in force shows no link";
    } else {
      ASSERT_TRUE(AwaitLink(api::LinkState::OFF)) << c.code;
      EXPECT_EQ(Status().GetLinkError(), std::string("the server says: ") + c.message);
      EXPECT_TRUE(Status().SignedIn);
    }
  }
}

TEST_F(LinkerTest, AFeedSetWhileLinkedRestartsTheWorkerOnIt) {
  s_->SignIn(base::Context(), Req("in-1"));
  ASSERT_TRUE(AwaitLink(api::LinkState::CONNECTED));
  const base::Context ctx = base::Context().WithTimeout(kWait);
  std::shared_ptr<server::testing::Link> first = server_.AwaitLink(ctx, 1);
  ASSERT_TRUE(first);
  Recorder feed;
  s_->FollowLink(&feed);
  EXPECT_TRUE(first->AwaitClosed(ctx)) << "the worker on no feed was stopped";
  ASSERT_TRUE(server_.AwaitLink(ctx, 2)) << "and another started";
  EXPECT_TRUE(feed.Await("connected"));
  EXPECT_TRUE(feed.Await("live"));
  EXPECT_TRUE(feed.Await("frame"));
  // Taking the feed away stops the worker that holds it before the answer.
  s_->FollowLink(nullptr);
}

TEST_F(LinkerTest, ANewTokenStopsTheOldWorkerAndLinksWithTheNewOne) {
  s_->SignIn(base::Context(), Req("in-1"));
  ASSERT_TRUE(AwaitLink(api::LinkState::CONNECTED));
  const base::Context ctx = base::Context().WithTimeout(kWait);
  std::shared_ptr<server::testing::Link> first = server_.AwaitLink(ctx, 1);
  ASSERT_TRUE(first);
  const std::string old = accounts_.Tokens().back();
  EXPECT_EQ(first->Opening().header.Get("Authorization"), "Bearer " + old);

  s_->SignIn(base::Context(), Req("in-2"));
  const std::string now = s_->CurrentLogin().Token;
  ASSERT_NE(now, old);
  EXPECT_TRUE(first->AwaitClosed(ctx));
  std::shared_ptr<server::testing::Link> second = server_.AwaitLink(ctx, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Opening().header.Get("Authorization"), "Bearer " + now);
  ASSERT_TRUE(AwaitLink(api::LinkState::CONNECTED));
  EXPECT_EQ(server_.Links().size(), 2u) << "one link for each token, none for the old again";
}

// A server whose devices feed fails as a test scripts it, one call at a time.
class ScriptedFeed : public port::testing::NotServedServer {
 public:
  using Call = std::function<void(const port::FrameFn&)>;
  explicit ScriptedFeed(std::vector<Call> calls) : calls_(std::move(calls)) {}
  void StreamFeed(const base::Context& ctx, std::string_view, std::string_view token,
                  std::string_view, int64_t, std::string_view, std::string_view,
                  const port::FrameFn& frame) override {
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = made_++;
      tokens_.emplace_back(token);
      called_->Notify();
      called_ = std::make_shared<base::Signal>();
    }
    if (n < calls_.size()) calls_[n](frame);
    // Beyond the script: the stream holds until the worker ends.
    base::Signal never;
    never.Wait(ctx);
    throw base::ContextError(ctx);
  }
  // The token of each call so far.
  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  // Closed at the next call.
  std::shared_ptr<const base::Signal> Called() {
    std::lock_guard lock(mu_);
    return called_;
  }

 private:
  std::mutex mu_;  // guards made_, tokens_ and called_
  size_t made_ = 0;
  std::vector<std::string> tokens_;
  std::shared_ptr<base::Signal> called_ = std::make_shared<base::Signal>();
  std::vector<Call> calls_;
};

TEST_F(LinkerTest, RetriesAfterTheServersTimeThenDoublingFromOneSecondToThirty) {
  scope_.Cancel();
  loop_.join();
  auto fail = [](const port::FrameFn&) {
    throw port::Unreachable({.Host = "x", .Cause = std::make_exception_ptr(base::Error("down"))});
  };
  std::vector<ScriptedFeed::Call> calls;
  calls.push_back([](const port::FrameFn&) {
    throw port::ReconnectAfter(5 * base::kSecond, std::make_exception_ptr(base::Error("later")));
  });
  // One accepted frame starts the count again.
  calls.push_back([&](const port::FrameFn& frame) {
    frame(api::FeedFrame{});
    fail(frame);
  });
  for (int i = 0; i < 7; ++i) calls.push_back(fail);
  ScriptedFeed feed(std::move(calls));
  Options o;
  o.Server = &feed;
  o.Now = &clock_;
  o.Link = true;
  auto s = Service::New(st_.get(), std::move(o));
  ServiceTestPeer::Put(*s, testing::Row());
  base::CancelScope scope{base::Context()};
  std::thread loop([&] { s->RunLink(scope.context()); });

  const double f = backoff::ProcessFactor();
  const std::vector<base::Duration> pauses = {
      5 * base::kSecond,
      backoff::Scale(1 * base::kSecond, f),
      backoff::Scale(2 * base::kSecond, f),
      backoff::Scale(4 * base::kSecond, f),
      backoff::Scale(8 * base::kSecond, f),
      backoff::Scale(16 * base::kSecond, f),
      backoff::Scale(30 * base::kSecond, f),
      backoff::Scale(30 * base::kSecond, f),
  };
  for (base::Duration pause : pauses) {
    clock_.AwaitDeadline(clock_.Steady() + pause);
    clock_.Advance(pause);
  }
  scope.Cancel();
  loop.join();
}

TEST_F(LinkerTest, AWorkerWhoseLoginWasReplacedFollowsTheFeedNoMoreUntilItIsReplaced) {
  scope_.Cancel();
  loop_.join();
  std::vector<ScriptedFeed::Call> calls;
  calls.push_back([](const port::FrameFn&) {
    throw port::Unreachable({.Host = "x", .Cause = std::make_exception_ptr(base::Error("down"))});
  });
  ScriptedFeed feed(std::move(calls));
  Options o;
  o.Server = &feed;
  o.Now = &clock_;
  o.Link = true;
  auto s = Service::New(st_.get(), std::move(o));
  ServiceTestPeer::Put(*s, testing::Row("tok-1"));
  const base::Instant start = clock_.Steady();
  base::CancelScope scope{base::Context()};
  std::thread loop([&] { s->RunLink(scope.context()); });

  // The worker of tok-1 waits out its first pause; meanwhile another login took the row, and the
  // run loop, which reconciles at its next wake or after a minute, has not heard of it yet.
  const base::Duration pause = backoff::Scale(1 * base::kSecond, backoff::ProcessFactor());
  clock_.AwaitDeadline(start + pause);
  ServiceTestPeer::Put(*s, testing::Row("tok-2"));
  clock_.Advance(pause);
  const base::Context ctx = base::Context().WithTimeout(kWait);
  while (true) {
    auto moved = s->LinkChanged();
    auto called = feed.Called();
    if (feed.Tokens().size() >= 2 || s->GetStatus().Status->GetLink() == api::LinkState::OFF) break;
    base::AwaitFirst(ctx, {moved, called});
    ASSERT_FALSE(ctx.Done()) << "the worker neither followed the feed again nor turned off";
  }
  EXPECT_EQ(feed.Tokens(), std::vector<std::string>{"tok-1"})
      << "the old worker followed the feed again with its token";
  EXPECT_EQ(s->GetStatus().Status->GetLinkError(), "");

  // The run loop's reconcile gives the new login a worker of its own.
  clock_.AwaitDeadline(start + 60 * base::kSecond);
  clock_.Advance(60 * base::kSecond - pause);
  while (feed.Tokens().size() < 2) {
    auto called = feed.Called();
    if (feed.Tokens().size() >= 2) break;
    ASSERT_TRUE(called->Wait(ctx)) << "no worker for tok-2";
  }
  EXPECT_EQ(feed.Tokens(), (std::vector<std::string>{"tok-1", "tok-2"}));
  scope.Cancel();
  loop.join();
}

}  // namespace
}  // namespace quav::link::service
