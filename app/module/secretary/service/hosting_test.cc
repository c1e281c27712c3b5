// The hosting part alone, over a core of the test's own: which devices of the account are gone
// and what they are called, as the account server lists them.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/module/secretary/service/core.h"
#include "app/module/secretary/service/hosting_part.h"
#include "app/module/secretary/service/parts_testing.h"
#include "app/module/secretary/service/router_testing.h"
#include "app/port/testing/signed_in.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "server/api/model/devices.h"

namespace quav::secretary::service {
namespace {

using server::testing::Reply;
using server::testing::Request;
using testing::FakeCore;

std::shared_ptr<api::Device> Listed(const std::string& id, const std::string& name,
                                    api::DeviceState state) {
  auto d = std::make_shared<api::Device>();
  d->ID = id;
  d->Name = name;
  d->State = state;
  d->RegisteredAt = "2026-01-01T00:00:00.000Z";
  d->LastSeenAt = "2026-01-01T00:00:00.000Z";
  d->Control = api::DeviceControl::NONE;
  d->Online = false;
  return d;
}

class HostingTest : public ::testing::Test {
 protected:
  HostingTest() {
    server_.On("devices", "ListDevices", [this](const Request&) {
      ++asked_;
      if (refuse_) return Reply::Bare(503);
      api::ListDevicesResult out;
      out.Items = std::vector<std::shared_ptr<api::Device>>{
          Listed("dev_a", "Desk", api::DeviceState::ACTIVE),
          Listed("dev_r", " Old laptop ", api::DeviceState::REVOKED),
          Listed("dev_n", "  ", api::DeviceState::ACTIVE),
      };
      return Reply::Record(out);
    });
  }
  Options Opts() {
    Options o;
    o.Server = &client_;
    o.Link = &link_;
    return o;
  }

  // Before the server, whose script reads them until it is down.
  std::atomic<int> asked_ = 0;
  std::atomic<bool> refuse_ = false;
  server::testing::AccountServer server_;
  server::Client client_;
  port::testing::FakeSignedIn link_{testing::LoginAt(server_.Url())};
};

TEST_F(HostingTest, TheAccountsDevicesTellWhichAreGoneAndNameThemAndAreAskedAgainOnceStale) {
  FakeCore core(Opts());
  Hosting hosting(core);
  // Whether each device is gone, and its name for the person.
  const std::map<std::string, std::pair<bool, std::string>> want = {
      {"dev_a", {false, "Desk"}},
      {"dev_r", {true, "Old laptop"}},
      {"dev_n", {false, "another of your devices"}},  // a blank name is no name
      {"dev_x", {true, "a device that is no longer one of your devices"}},
  };
  for (const auto& [id, w] : want) {
    EXPECT_EQ(hosting.hostGone(id), w.first) << id;
    EXPECT_EQ(hosting.hostLabel(id), w.second) << id;
  }
  EXPECT_EQ(asked_, 1) << "one listing serves every question for a while";

  EXPECT_FALSE(hosting.hostGone("")) << "no device named is none gone";

  // Once the listing is stale it is asked again. While the server cannot answer, no device is
  // taken for gone, and the names are the last listed.
  refuse_ = true;
  core.clock_.Advance(15 * base::kSecond);
  EXPECT_FALSE(hosting.hostGone("dev_r"));
  EXPECT_GT(asked_, 1);
  EXPECT_FALSE(hosting.hostGone("dev_x"));
  EXPECT_EQ(hosting.hostLabel("dev_r"), "Old laptop");
  EXPECT_EQ(hosting.hostLabel("dev_x"), "another of your devices");
}

// An account whose next reading of the settings, once armed, holds what it read until released.
class HeldReading : public testing::HostingAccount {
 public:
  port::AccountListing AccountSettings() override {
    port::AccountListing out = HostingAccount::AccountSettings();
    if (hold_next.exchange(false)) {
      read.count_down();
      release.wait();
    }
    return out;
  }
  std::atomic<bool> hold_next = false;
  std::latch read{1};
  std::latch release{1};
};

// Readings run on several tasks at once. One that began before a later one was noted, or before
// this device's claim was taken, read no device named: noted last, it would leave the secretary
// claiming although the account names this device.
TEST_F(HostingTest, AReadingOlderThanTheLastNotedOrAClaimIsNotNotedOverThem) {
  for (const bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "over a claim" : "over a later reading");
    HeldReading account;
    account.host = "";
    Options o = Opts();
    o.Records = &account;
    FakeCore core(o);
    Hosting hosting(core);
    account.hold_next = true;
    std::jthread older([&] { hosting.accountSettings(false); });
    account.read.wait();  // it read no device named
    if (claimed) {
      hosting.claimInbox(true);  // reads none named either, and claims
      account.host = "dev_a";    // the account took the claim
    } else {
      account.host = "dev_a";
      hosting.accountSettings(false);
    }
    account.release.count_down();
    older.join();
    EXPECT_EQ(hosting.elsewhere(), "");
    EXPECT_EQ(hosting.unnamed(), "");
    EXPECT_EQ(hosting.named(), std::make_optional(std::make_pair(std::string("dev_a"), true)));
  }
}

}  // namespace
}  // namespace quav::secretary::service
