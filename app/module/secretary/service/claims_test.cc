// Claiming the hosting of the account's secretary over the records views, through the real
// client, against the scripted account server's settings, on the test's clock: a server that
// lists no secretary.inbox_host refuses every claim, and the main loop claims again only after
// a pause that grows, saying why it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/caller/server/testing/settings_routes.h"
#include "app/dbschema/secretary/steps.h"
#include "app/module/records/service/sync_testing.h"
#include "app/module/secretary/service/service.h"
#include "app/port/testing/records.h"
#include "app/port/testing/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"
#include "server/api/model/session.h"

namespace quav::secretary::service {

// What the tests reach of the service: its main loop alone, and the pause of a failed claim.
struct ClaimsProbe {
  Service& s;
  // The main loop on a resident host, without the launch's other tasks, claims and wakes.
  void loop() {
    s.Resident();
    s.RunLoop();
  }
  // When the next claim may go, once the last claim ended failed; none before.
  std::optional<base::Instant> failedUntil() { return s.hosting().claimFailedUntil(); }
};

namespace {

// The reason of the state while the claims are refused, up to when the next one goes.
constexpr char kRefused[] =
    "the account names no device to host its secretary yet, and this device's claim failed (the "
    "server says: no account setting secretary.inbox_host): it claims again ";

// The host's adapters over the records views, as the daemon makes them: the account's settings,
// and the copy's change marks that wake the secretary's loop.
class RecordsAccount : public port::testing::FakeSecretaryRecords {
 public:
  explicit RecordsAccount(records::service::Service* s) : s_(s) {}
  port::AccountListing AccountSettings() override {
    auto got = s_->accountSettings().List();
    return {std::move(got.items), got.signedIn};
  }
  port::AccountListing AccountSettingsNow() override {
    auto got = s_->accountSettings().ListNow();
    return {std::move(got.items), got.signedIn};
  }
  void SetAccountSetting(const std::string& name, const std::string& value) override {
    s_->accountSettings().Set(name, value);
  }
  void ClaimAccountSetting(const std::string& name, const std::string& value,
                           const std::string& expected) override {
    s_->accountSettings().Claim(name, value, expected);
  }
  std::string DeviceID() override { return s_->DeviceID(); }
  std::shared_ptr<const base::Signal> SettingsMoved() override {
    return s_->accountSettings().Moved();
  }
  std::shared_ptr<const base::Signal> MarksChanged() override { return s_->marks().MarksChanged(); }

 private:
  records::service::Service* s_;
};

// A host with no conversation yet; while the secretary claims none is made.
class NoSessions : public port::testing::FakePurposeSessions {
 public:
  std::shared_ptr<api::SessionSummary> CreateOwn(const std::string&, const std::string&,
                                                 const std::string&, const std::string&) override {
    throw base::Error("no conversation while the secretary claims");
  }
  bool AtPrompt(const std::string&) override { return false; }
  std::optional<int64_t> ContextTokens(const std::string&) override { return std::nullopt; }
};

class ClaimsTest : public records::service::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    // The secretary's store keeps its own time: the test's clock counts the service's waits.
    store_ = store::Open(store::testing::TestOptions(root_ + "/secretary-store"));
    store_->Migrate(dbschema::secretary::kService, dbschema::secretary::Steps());
    // The account lists secretary settings, but not the one that names the hosting device.
    settings_.Add("chat", "secretary.model", "m1");
  }
  void TearDown() override {
    if (sec_) sec_->Close();
    sec_.reset();
    SyncTest::TearDown();
  }
  // The secretary switched on, on a resident host.
  Service& Secretary() {
    account_ = std::make_unique<RecordsAccount>(svc_.get());
    Options o;
    o.Store = store_.get();
    o.Now = &clock_;
    o.Sessions = &sessions_;
    o.Records = account_.get();
    o.Resident = true;
    o.Dir = root_ + "/secretary";
    o.Choices = [](const Values&) {
      Choices c;
      c.Enabled = true;
      c.Harness = "echo";
      return c;
    };
    sec_ = std::make_unique<Service>(std::move(o));
    return *sec_;
  }
  // When the claim after the one that set `after` lets the next go, once it failed.
  base::Instant AwaitClaim(ClaimsProbe& probe, std::optional<base::Instant> after) {
    const base::Context ctx = base::Context().WithTimeout(60 * base::kSecond);
    for (;;) {
      const std::shared_ptr<const base::Signal> moved = sec_->MarkMoved();
      if (const std::optional<base::Instant> at = probe.failedUntil(); at && at != after) {
        return *at;
      }
      if (!moved->Wait(ctx)) {
        ADD_FAILURE() << "no claim came";
        return {};
      }
    }
  }
  // Claims made: every write of the account's settings moves the copy's settings mark.
  int64_t Claims() { return svc_->marks().mark("settings"); }
  size_t Lists() { return server_.RequestsOf("chat.ListAccountSettings").size(); }

  server::testing::SettingsRoutes settings_{server_};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<RecordsAccount> account_;
  NoSessions sessions_;
  std::unique_ptr<Service> sec_;
};

TEST_F(ClaimsTest, AClaimTheServerRefusesIsMadeAgainAfterAGrowingPauseAndSaysWhy) {
  Service& sec = Secretary();
  sec.Start(base::Context());
  // Two minutes pass a second at a time, each step once the service waits on the clock (the loop
  // between its rounds, or its holds watcher settling).
  for (int i = 0; i < 120; ++i) {
    clock_.AwaitSleepers(1);
    clock_.Advance(base::kSecond);
  }
  const StateNow st = sec.state();
  sec.Close();
  EXPECT_EQ(st.State, api::SecretaryState::CLAIMING);
  EXPECT_TRUE(st.Reason.starts_with(kRefused)) << st.Reason;
  // Pauses of 10 s, 20 s, 40 s and 80 s, each scaled by a factor from 0.5 to 1: one or two
  // claims at the start (its launch's and its first round's), then at most four more.
  const int64_t claims = Claims();
  EXPECT_GE(claims, 3);
  EXPECT_LE(claims, 6);
  // Each claim reads the lists at most three times (its round's reading, the fresh one before
  // the claim, the client's look for the setting's service); the other rounds, at least 30 s
  // apart, once each.
  EXPECT_LE(Lists(), static_cast<size_t>(3 * claims + 5)) << claims << " claims";
}

// The refused claim's own write moves the account's settings and the copy's marks; the loop
// waits for the claim's pause all the same, reading nothing meanwhile.
TEST_F(ClaimsTest, TheLoopWaitsForTheClaimsPauseAndNotForItsOwnWrite) {
  ClaimsProbe probe{Secretary()};
  const base::Instant start = clock_.Steady();
  probe.loop();
  const base::Instant first = AwaitClaim(probe, std::nullopt);
  EXPECT_EQ(Claims(), 1);
  const base::Duration pause = first - start;
  EXPECT_GE(pause, 5 * base::kSecond);
  EXPECT_LT(pause, 10 * base::kSecond);
  EXPECT_EQ(
      sec_->state().Reason,
      kRefused + ("in " + base::FormatDuration(std::chrono::ceil<std::chrono::seconds>(pause)) +
                  ", and runs it once named"));
  clock_.AwaitDeadline(first);
  // Its round read the settings, then read them afresh before the claim, and the client looked
  // for the setting's service.
  EXPECT_EQ(Lists(), 3u);
  clock_.Advance(pause);
  clock_.AwaitDeadline(first + 100 * base::kMillisecond);
  EXPECT_EQ(Lists(), 3u) << "nothing read while it waited";
  EXPECT_EQ(Claims(), 1);
  EXPECT_EQ(sec_->state().Reason,
            std::string(kRefused) + "at its next round, and runs it once named");
  clock_.Advance(100 * base::kMillisecond);
  const base::Instant second = AwaitClaim(probe, first);
  clock_.AwaitDeadline(second);
  EXPECT_EQ(Claims(), 2);
  EXPECT_EQ(Lists(), 5u) << "what it read at the claim is fresh still: the claim's reads alone";
  EXPECT_GT(second - (first + 100 * base::kMillisecond), pause) << "a longer pause";
}

}  // namespace
}  // namespace quav::secretary::service
