// The copy of one of this host's own sessions through the program itself: `quav serve` signed in
// to the scripted account server pages an echo session's messages from its own session store,
// never asking the server and never following the session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/account_host_testing.h"

namespace quav::cmd {
namespace {

using nlohmann::json;

class OwnCopyCommandsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    StartSignedIn(EchoSessions());
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  }
  // The texts of a page of the session's copy, and whether more follow.
  static std::string Texts(const json& page) {
    std::string out;
    for (const json& m : page.value("items", json::array())) {
      if (!out.empty()) out += " | ";
      out += m.value("text", "");
    }
    return page.value("more", false) ? out + " +" : out;
  }
};

TEST_F(OwnCopyCommandsTest, AnEchoSessionOfThisHostPagesFromItsOwnStore) {
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");

  json first = Json({"copy", "messages", id, "--limit", "1"});
  EXPECT_EQ(Texts(first), "hello +") << first.dump();
  ASSERT_EQ(first["items"].size(), 1u);
  const int64_t seq = first["items"][0].value("seq", int64_t{0});
  json rest = Json({"copy", "messages", id, "--after", std::to_string(seq)});
  EXPECT_EQ(Texts(rest), "echo: hello") << rest.dump();

  // Nothing of it went to the account server, and the session was not followed.
  EXPECT_TRUE(server_->RequestsOf("sessions.ListSessionCopyMessages").empty());
  EXPECT_TRUE(server_->RequestsOf("sessions.GetSessionCopy").empty());
}

}  // namespace
}  // namespace quav::cmd
