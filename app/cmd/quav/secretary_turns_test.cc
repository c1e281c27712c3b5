// The secretary's rotation through the program itself: `quav serve` signed out with the
// secretary on the echo harness; `quav secretary rotate` asks the live conversation for its
// hand-off, archives it and gives a new one the hand-off with the open list, once per command id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/cmd/quav/testdata/account_host_testing.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;
using ::testing::StartsWith;

class SecretaryTurnsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    json sections = EchoSessions();
    sections["secretary"] = {{"enabled", true}, {"harness", "echo"}};
    ConfigureLink(sections);
    Start();
  }
  // The session's host message of the kind, once it is there; empty when it never came.
  json HostMessage(const std::string& session, const std::string& kind) {
    for (int i = 0; i < 200; ++i) {
      const json listed = Json({"session", "messages", session});
      for (const json& m : listed.value("items", json::array())) {
        if (m.value("host_kind", "") == kind) return m;
      }
      Said waited = Quav({"session", "messages", session, "--after", "0", "--wait-ms", "200"});
      (void)waited;
    }
    return json();
  }
};

TEST_F(SecretaryTurnsTest, RotateHandsOffToAFreshConversationOnce) {
  json opened = Json({"secretary", "open", "--command-id", "open-1"});
  const std::string first = opened["secretary"]["session"]["session"].value("id", "");
  ASSERT_FALSE(first.empty()) << opened.dump();

  json rotated = Json({"secretary", "rotate", "--command-id", "rot-1"});
  EXPECT_EQ(rotated["receipt"].value("outcome", 0), 1) << rotated.dump();
  const std::string handoff = rotated.value("handoff", "");
  // The echo agent answers a host turn by naming it: the live conversation was asked.
  EXPECT_THAT(handoff, StartsWith("noted from the host (handoff): ")) << rotated.dump();
  const std::string next = rotated["secretary"]["session"]["session"].value("id", "");
  ASSERT_FALSE(next.empty()) << rotated.dump();
  EXPECT_NE(next, first);

  const json archived = Json({"session", "view", first});
  EXPECT_EQ(archived["summary"]["session"].value("state", 0), 3) << "archived: " << archived.dump();
  const json turn = HostMessage(next, "rotated");
  ASSERT_FALSE(turn.is_null()) << "no rotated turn in " << next;
  const std::string text = turn.value("text", "");
  EXPECT_THAT(text, HasSubstr(handoff.substr(0, 60)));
  EXPECT_THAT(text, HasSubstr("<open>\n</open>"));

  // The same command id answers the first result: no second rotation.
  json again = Json({"secretary", "rotate", "--command-id", "rot-1"});
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();
  EXPECT_EQ(again.value("handoff", ""), handoff);
  EXPECT_EQ(Json({"secretary", "status"})["secretary"]["session"]["session"].value("id", ""), next);
}

}  // namespace
}  // namespace quav::cmd
