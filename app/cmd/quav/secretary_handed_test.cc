// What is handed to the secretary, through the program itself on a signed-out `quav serve` with
// the secretary on the echo harness: a session handed, given in a batch and taken back with a
// note, the draft of hand-over rules, a session that finished handed by the hand-over choice,
// and the judgement and hand-back routes refusing what was never given or passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/account_host_testing.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;

class SecretaryHandedTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    json sections = EchoSessions();
    sections["secretary"] = {{"enabled", true}, {"harness", "echo"}};
    ConfigureLink(sections);
    Start();
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home()});
  }
  // The handed entries in the secretary's status.
  json Handed() {
    return Json({"secretary", "status"})["secretary"].value("handed", json::array());
  }
};

TEST_F(SecretaryHandedTest, ASessionIsHandedAndTakenBackWithANote) {
  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());
  json handed = Json({"secretary", "hand", id, "--command-id", "hand-1"});
  EXPECT_EQ(handed["handed"].value("state", 0), 1) << handed.dump();
  EXPECT_EQ(handed["handed"].value("kind", ""), "session") << handed.dump();
  EXPECT_EQ(handed["handed"].value("session", ""), id) << handed.dump();
  json again = Json({"secretary", "hand", id, "--command-id", "hand-1"});
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();
  ASSERT_EQ(Handed().size(), 1u);
  EXPECT_EQ(Handed()[0].value("ref", ""), id);
  // Queued, then the secretary's once its batch reached the conversation.
  EXPECT_TRUE(Eventually([&] { return Handed()[0].value("state", 0) == 2; })) << Handed().dump();

  Said own = Quav({"secretary", "hand", "se_nothing"});
  EXPECT_NE(own.code, 0);
  EXPECT_THAT(own.out, HasSubstr("no session se_nothing on this host")) << own.out;

  Said too_long = Quav({"secretary", "take", id, "--note", std::string(2001, 'n')});
  EXPECT_NE(too_long.code, 0);
  EXPECT_THAT(too_long.out, HasSubstr("note must be at most 2000 characters")) << too_long.out;
  const std::string note(2000, 'n');
  json taken = Json({"secretary", "take", id, "--note", note});
  EXPECT_EQ(taken["handed"].value("state", 0), 3) << taken.dump();
  EXPECT_EQ(taken["handed"].value("note", ""), note);
  EXPECT_EQ(Handed()[0].value("state", 0), 3);
  Said twice = Quav({"secretary", "take", id});
  EXPECT_NE(twice.code, 0);
  EXPECT_THAT(twice.out, HasSubstr("the secretary does not have " + id)) << twice.out;
}

TEST_F(SecretaryHandedTest, DraftsOfRulesAreCheckedKeptAndDiscarded) {
  std::string many = "[";
  for (int i = 0; i < 51; ++i)
    many += std::string(i ? "," : "") + R"({"words":["x"],"then":"hand"})";
  many += "]";
  Said refused = Quav({"secretary", "draft", "--rules", many});
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.out, HasSubstr("at most 50 rules (these are 51) (rules)")) << refused.out;

  json drafted =
      Json({"secretary", "draft", "--rules", R"([{"kinds":["finished"],"then":"hand"}])"});
  EXPECT_EQ(drafted.value("rules", ""), R"([{"kinds":["finished"],"then":"hand"}])");
  EXPECT_EQ(Json({"secretary", "status"})["secretary"].value("handover_draft", ""),
            R"([{"kinds":["finished"],"then":"hand"}])");
  for (int i = 0; i < 2; ++i) {
    json discarded = Json({"secretary", "draft-discard"});
    EXPECT_FALSE(discarded.contains("rules")) << discarded.dump();
    EXPECT_EQ(discarded["receipt"].value("outcome", 0), 1) << discarded.dump();
  }
  EXPECT_FALSE(Json({"secretary", "status"})["secretary"].contains("handover_draft"));
}

TEST_F(SecretaryHandedTest, AFinishedSessionIsHandedWhenTheChoiceSaysHand) {
  EXPECT_EQ(Quav({"config", "set", "secretary.hand_finished", "hand"}).code, 0);
  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());
  Json({"session", "send", id, "--text", "hello"});
  EXPECT_EQ(Reply(id), "echo: hello");
  EXPECT_TRUE(Eventually([&] {
    for (const json& h : Handed()) {
      if (h.value("ref", "") == id && h.value("state", 0) == 2) return true;
    }
    return false;
  })) << Handed().dump();
}

TEST_F(SecretaryHandedTest, AJudgementOrAHandBackOfNothingGivenIsRefused) {
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"secretary", "judge", "--chat", "grp", "--seq", "4", "--decision", "act", "--reason",
        "asked for it"},
       "no candidate grp #4 was given to the secretary"},
      {{"secretary", "judge", "--chat", "grp", "--seq", "4", "--decision", "maybe", "--reason",
        "x"},
       "decision must be act or ignore"},
      {{"secretary", "hand-back", "--session", "se_1", "--chat", "grp", "--seq", "4", "--reason",
        "not mine"},
       "no message 4 of grp was passed to session se_1"},
      {{"secretary", "hand-back", "--session", "se_1", "--chat", "grp", "--seq", "4", "--reason",
        " "},
       "reason must be 1 to 500 characters: say why you hand it back"},
  };
  for (const auto& c : cases) {
    Said said = Quav(c.args);
    EXPECT_NE(said.code, 0) << c.want;
    EXPECT_THAT(said.out, HasSubstr(c.want)) << said.out;
  }
}

}  // namespace
}  // namespace quav::cmd
