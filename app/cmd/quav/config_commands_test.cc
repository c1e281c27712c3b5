// The account's settings through the program itself: `quav serve` signed in to the scripted
// account server, whose settings services keep some of the settings `quav config` shows and
// sets, one service not serving its list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/common.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;

class ConfigCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    settings_.Add("chat", "chat.tone", "warm");
    settings_.Add("voice", "voice.speed", "1");
    settings_.NotServed("memory");
    ConfigureLink();
    Start();
    SignInBob();
  }

  // The listed setting of that name; null when the list has none.
  json Listed(const json& list, const std::string& name) {
    for (const json& item : list.value("items", json::array())) {
      if (item.value("name", "") == name) return item;
    }
    return nullptr;
  }

  server::testing::SettingsRoutes settings_{*server_};
};

TEST_F(ConfigCommandsTest, ListShowsTheAccountsSettingsAndSetWritesOneThroughTheServer) {
  json list = Json({"config", "list"});
  json tone = Listed(list, "chat.tone");
  ASSERT_FALSE(tone.is_null()) << list.dump();
  EXPECT_EQ(tone.value("value", ""), "warm");
  EXPECT_EQ(tone.value("scope", ""), "account");
  EXPECT_FALSE(Listed(list, "voice.speed").is_null()) << list.dump();
  EXPECT_THAT(list.value("problem", ""), HasSubstr("memory settings are not listed"));
  // This host's own settings stay beside them.
  EXPECT_FALSE(Listed(list, "host.font_size").is_null()) << list.dump();

  json set = Json({"config", "set", "chat.tone", "cool"});
  EXPECT_EQ(set["setting"].value("value", ""), "cool") << set.dump();
  EXPECT_EQ(set["setting"].value("scope", ""), "account");
  EXPECT_EQ(settings_.Value("chat.tone"), "cool");
  ASSERT_EQ(settings_.Sets().size(), 1u);
  // What was held goes with the write: the next listing shows the value written.
  EXPECT_EQ(Listed(Json({"config", "list"}), "chat.tone").value("value", ""), "cool");
  EXPECT_EQ(Json({"config", "get", "chat.tone"})["setting"].value("value", ""), "cool");

  Said reset = Quav({"config", "reset", "chat.tone", "--yes"});
  EXPECT_EQ(reset.code, 0) << reset.out;
  EXPECT_EQ(settings_.Value("chat.tone"), "warm");
  EXPECT_EQ(Listed(Json({"config", "list"}), "chat.tone").value("value", ""), "warm");
}

// A claim, a set that holds only while the setting still has the value expected, as a view sends
// it to the account's route on the host: a stale one is refused and changes nothing; a current
// one goes through, and the listing shows it.
TEST_F(ConfigCommandsTest, AClaimOnAStaleValueIsRefusedThroughTheHost) {
  EXPECT_EQ(Listed(Json({"config", "list"}), "voice.speed").value("value", ""), "1");
  auto claim = [&](const std::string& id, const std::string& expected) {
    const json body = {
        {"value", "2"}, {"expected", expected}, {"write_meta", {{"command_id", id}}}};
    return Raw("PUT", "/voice/v1/me/settings/voice.speed", body.dump());
  };

  httpapi::testing::Response stale = claim("cmd-claim-1", "3");
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(json::parse(stale.body, nullptr, false)["error"].value("code", 0),
            static_cast<int>(api::Code::FAILED_PRECONDITION))
      << stale.body;
  EXPECT_EQ(settings_.Value("voice.speed"), "1");
  EXPECT_EQ(Listed(Json({"config", "list"}), "voice.speed").value("value", ""), "1");

  httpapi::testing::Response won = claim("cmd-claim-2", "1");
  EXPECT_EQ(won.status, 200) << won.body;
  EXPECT_EQ(settings_.Value("voice.speed"), "2");
  EXPECT_EQ(Listed(Json({"config", "list"}), "voice.speed").value("value", ""), "2");
}

}  // namespace
}  // namespace quav::cmd
