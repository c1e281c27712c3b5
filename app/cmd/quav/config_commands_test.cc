// The account's settings through the program itself: `quav serve` signed in to the scripted
// account server, whose settings services keep some of the settings `quav config` shows and
// sets, one service not serving its list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "base/file.h"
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

// Whether a set setting applies now or at the host's restart is what the host does with it: the
// session settings that the host reads at each use answer and list their new value in use, with
// restart false and nothing pending, as one whose value is set to the one it runs with; one that
// waits for a restart says so and lists the value it would take.
TEST_F(ConfigCommandsTest, ASetSaysWhenItAppliesAsTheHostAppliesIt) {
  struct Case {
    std::string name, value;
    bool restart, pending;
  };
  const Case cases[] = {
      {"session.browse_hidden", "true", false, false},
      {"session.notify", "off", false, false},
      {"session.notify_quiet", "22:00-07:00", false, false},
      {"session.activity_timeout", "3s", false, false},
      {"session.live_every", "2s", false, false},
      {"session.memory_wait", "6s", false, false},
      {"session.worktree_timeout", "2m", false, false},
      // The value it runs with, then another.
      {"session.upload_every", "30s", false, false},
      {"session.upload_every", "40s", false, false},
      {"session.upload_messages", "true", true, false},
      {"session.upload_messages", "false", true, true},
      {"terminal.max", "5", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.value);
    json set = Json({"config", "set", c.name, c.value})["setting"];
    EXPECT_EQ(set.value("restart", !c.restart), c.restart) << set.dump();
    EXPECT_EQ(set.contains("pending_value"), c.pending) << set.dump();
    EXPECT_EQ(set.value(c.pending ? "pending_value" : "value", ""), c.value) << set.dump();
    json listed = Listed(Json({"config", "list"}), c.name);
    EXPECT_EQ(listed.value("restart", !c.restart), c.restart) << listed.dump();
    EXPECT_EQ(listed.contains("pending_value"), c.pending) << listed.dump();
  }
}

// session.browse_hidden applies without a restart: the next listing of the folder picker shows
// the folders whose name starts with a dot, and none before.
TEST_F(ConfigCommandsTest, ShowingHiddenFoldersAppliesAtTheNextListing) {
  const std::string pick = Home() + "/pick";
  base::MakeDirs(pick + "/.secret");
  base::MakeDirs(pick + "/shown");
  auto names = [&] {
    httpapi::testing::Response r = Raw("GET", "/session/v1/folders?path=" + pick);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const json& f : json::parse(r.body, nullptr, false).value("items", json::array())) {
      out.push_back(f.value("name", ""));
    }
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"shown"});
  Json({"config", "set", "session.browse_hidden", "true"});
  EXPECT_EQ(names(), (std::vector<std::string>{".secret", "shown"}));
}

}  // namespace
}  // namespace quav::cmd
