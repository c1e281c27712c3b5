// Login following: whose the copy is, a login change, the device link's feed and whose secretary
// is offline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/module/records/service/login_part.h"
#include "app/module/records/service/service_testing.h"
#include "base/error.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"

namespace quav::records::service {
namespace {

using ::testing::ElementsAre;
using testing::Frame;
using ::testing::IsEmpty;
using testing::kServer;

class LoginTest : public testing::RecordsTest {
 protected:
  void Owner(const std::string& server, const std::string& account) {
    Exec("INSERT INTO records_copy_owner (id, server, account_id) VALUES (1, '" + server + "', '" +
         account +
         "') ON CONFLICT (id) DO UPDATE SET server = excluded.server, account_id = "
         "excluded.account_id");
  }
};

TEST_F(LoginTest, SigningInAsAnotherAccountEmptiesTheCopyAtTheFirstSignedIn) {
  Apply(Frame().Put(1, "chat", "c1", "{}").Upto(1));
  EXPECT_EQ(svc_->login().signedIn().AccountID, "acc_1");
  EXPECT_EQ(Keys(), "chat:c1");

  // The same account under a new token: the copy stays, but a frame of the old token meets the
  // login-changed error.
  login_.Set(testing::Login("acc_1", "tok_2"));
  EXPECT_EQ(svc_->login().signedIn().Token, "tok_2");
  EXPECT_EQ(Keys(), "chat:c1");
  try {
    Apply(Frame().Put(2, "chat", "c2", "{}"), "chat", "tok_1");
    ADD_FAILURE() << "applied";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrLoginChanged));
  }

  // Another account on the same server: gone before anything is read from it.
  login_.Set(testing::Login("acc_2", "tok_3"));
  EXPECT_EQ(svc_->login().signedIn().AccountID, "acc_2");
  EXPECT_EQ(Keys(), "");
  EXPECT_EQ(svc_->copy().cursor(kServer, "chat"), 0);
  EXPECT_EQ(Rows("SELECT account_id FROM records_copy_owner", 1), "acc_2");

  // The mark is in memory: a copy another host start left for someone else is handed over at
  // the first signedIn of this one, and only then.
  Apply(Frame().Put(3, "chat", "c3", "{}"), "chat", "tok_3");
  Owner(kServer, "acc_other");
  svc_->login().signedIn();
  EXPECT_EQ(Keys(), "chat:c3") << "the mark names this login already";
  auto fresh = Make();
  fresh->login().signedIn();
  EXPECT_EQ(Keys(), "");
}

TEST_F(LoginTest, SignedOutIsCurrentLoginsOwnRefusal) {
  login_.Set(std::nullopt);
  try {
    svc_->login().signedIn();
    ADD_FAILURE() << "signed in";
  } catch (const fail::Error& e) {
    EXPECT_EQ(e.Key(), "link.host_signed_out_run_quav");
  }
}

TEST_F(LoginTest, ALoginChangeMakesPeopleStaleAndWakesTheirWatchers) {
  Exec(
      "INSERT INTO records_people (server, id, body, read_at) VALUES ('a', 'p1', '{}', 1), "
      "('b', 'p2', '{}', 1)");
  // No account server here: the service keeps no copies, so that no feed worker runs.
  svc_ = Make([](Options& o) { o.Sync = false; });
  auto first_ops = svc_->OpsMoved();
  const int64_t people = svc_->marks().mark("people");
  std::stop_source stop;
  std::jthread run([&] { svc_->Run(base::Context(stop.get_token())); });

  auto moved = svc_->marks().MarksChanged();
  ASSERT_TRUE(login_.AwaitTaken(1));
  login_.Set(testing::Login("acc_2", "tok_2"));
  ASSERT_TRUE(moved->Wait(base::Context().WithTimeout(base::kMinute)));
  ASSERT_TRUE(first_ops->Wait(base::Context().WithTimeout(base::kMinute)));
  EXPECT_EQ(Rows("SELECT stale FROM records_people ORDER BY id", 1), "1 1");
  EXPECT_EQ(svc_->marks().mark("people"), people + 1);
  EXPECT_TRUE(svc_->marks().since("people", people, people + 1).all);

  // The next change is seen too: the follower waits on the signal it fires.
  ASSERT_TRUE(login_.AwaitTaken(2));
  auto second = svc_->OpsMoved();
  login_.Set(std::nullopt);
  ASSERT_TRUE(second->Wait(base::Context().WithTimeout(base::kMinute)));
  stop.request_stop();
  run.join();
}

TEST_F(LoginTest, TheLinkFeedAppliesTheDevicesFeedAndMovesPresence) {
  port::LinkFeed& feed = svc_->linkFeed();
  EXPECT_EQ(feed.LinkCursor(kServer), "0");
  feed.LinkFrame(kServer, "tok_1", Frame().Reset().Put(4, "device", "d1", "{}").Upto(40));
  EXPECT_EQ(feed.LinkCursor(kServer), "40");
  EXPECT_EQ(Keys("devices"), "device:d1");
  EXPECT_THROW(feed.LinkFrame(kServer, "tok_old", Frame().Put(5, "device", "d2", "{}")),
               base::Error);

  const int64_t presence = svc_->marks().mark("presence");
  EXPECT_FALSE(svc_->login().linkUp());
  feed.LinkConnected(true);
  EXPECT_TRUE(svc_->login().linkUp());
  feed.LinkPresenceMoved();
  feed.LinkConnected(false);
  EXPECT_FALSE(svc_->login().linkUp());
  EXPECT_EQ(svc_->marks().mark("presence"), presence + 3);
  feed.LinkLive(kServer, "tok_1", true, false, "");
  feed.LinkPresence(kServer, "tok_1", nullptr);
  EXPECT_EQ(svc_->marks().mark("presence"), presence + 3);
}

TEST_F(LoginTest, NoSecretaryIsOfflineWhileNoPresenceIsHeld) {
  EXPECT_THAT(svc_->login().presence(), IsEmpty());
  EXPECT_THAT(svc_->login().notLive({}), IsEmpty());
  EXPECT_THAT(svc_->login().notLive({"acc_2", "acc_3"}), IsEmpty());

  // The presence is read for the signed-in login, which takes the copy over; signed out, the
  // read still answers.
  Apply(Frame().Put(1, "chat", "c1", "{}").Upto(1));
  login_.Set(testing::Login("acc_2", "tok_2"));
  EXPECT_THAT(svc_->login().presence(), IsEmpty());
  EXPECT_EQ(Keys(), "");
  EXPECT_EQ(Rows("SELECT account_id FROM records_copy_owner", 1), "acc_2");
  login_.Set(std::nullopt);
  EXPECT_THAT(svc_->login().presence(), IsEmpty());
}

}  // namespace
}  // namespace quav::records::service
