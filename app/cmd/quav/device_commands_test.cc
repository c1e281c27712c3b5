// `quav device tree` through the program itself: `quav serve` signed in to the scripted account
// server, the tree read from the host's copy of the devices and session feeds with the server's
// live statuses, and from the copy alone once the server is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_reads.h"
#include "app/caller/server/testing/feeds.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "server/api/model/device_data.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::UnorderedElementsAre;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class DeviceCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink();
    Start();
    device_ = SignInBob();
    ASSERT_TRUE(HostLinked());
  }

  // Each device of a tree as "name:session,session" and "!" for each live status.
  static std::vector<std::string> Shown(const json& tree) {
    std::vector<std::string> out;
    for (const json& d : tree.value("devices", json::array())) {
      std::string s = d["device"].value("name", "") + ":";
      for (const json& x : d.value("sessions", json::array())) s += x.value("id", "") + ",";
      for (size_t i = 0; i < d.value("statuses", json::array()).size(); ++i) s += "!";
      out.push_back(s);
    }
    return out;
  }

  server::testing::Feeds feeds_{*server_};
  server::testing::AccountReads reads_{*server_};
  std::string device_;
};

TEST_F(DeviceCommandsTest, TheTreeComesFromTheCopyAndStandsWithTheServerGone) {
  accounts_.AddDevice("acc_bob", "dev_other", "laptop");
  feeds_.Put("session", "session", "dev_other/se_1", R"({"id":"se_1","title":"fix the build"})");
  feeds_.Put("session", "session", "dev_other/se_sec", R"({"id":"se_sec","purpose":"secretary"})");
  api::SessionStatusNow status;
  status.Session = "se_1";
  status.NeedsYou = true;
  reads_.Status("dev_other", status);
  accounts_.ShowDevices("acc_bob");

  // The server's own tree names its devices by id alone: names and sessions are the copy's, the
  // status the server's.
  json tree;
  EXPECT_TRUE(Eventually([&] {
    tree = Json({"device", "tree"});
    return Shown(tree).size() == 2 && Contains(Shown(tree), "laptop:se_1,!");
  })) << tree.dump();
  EXPECT_FALSE(tree.contains("copy_synced_at")) << tree.dump();
  std::string here;  // this host, without sessions of its own
  for (const std::string& d : Shown(tree)) {
    if (d != "laptop:se_1,!") here = d;
  }
  EXPECT_TRUE(!here.empty() && here.back() == ':') << tree.dump();

  // With the server gone the copy answers alone, stamped, without statuses.
  server_.reset();
  json stale = Json({"device", "tree"});
  EXPECT_THAT(Shown(stale), UnorderedElementsAre("laptop:se_1,", here)) << stale.dump();
  EXPECT_TRUE(stale.contains("copy_synced_at")) << stale.dump();
}

}  // namespace
}  // namespace quav::cmd
