// What is handed to the secretary, through the program itself on a signed-out `quav serve` with
// the secretary on the echo harness: a session handed, given in a batch and taken back with a
// note, the draft of hand-over rules, a session that finished handed by the hand-over choice,
// and the judgement and hand-back routes refusing what was never given or passed; and, signed in,
// the messages of a watched group chat admitted as candidates within the day's budget, given to
// the secretary and judged by it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/feeds.h"
#include "app/caller/server/testing/settings_routes.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/secretary_chat_testing.h"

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

// Bob signed in, his secretary hosted here watching the group chat "grp" in observe mode with a
// budget of one candidate a day.
class SecretaryCandidatesTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    settings_.Add("devices", "secretary.inbox_host", "");
    settings_.Add("devices", "secretary.enabled", "true");
    testing::GroupWithCaraAndDan(feeds_);
    json sections = EchoSessions();
    sections["secretary"] = {{"enabled", true},
                             {"harness", "echo"},
                             {"watch", {"grp"}},
                             {"candidates", "observe"},
                             {"candidate_budget", 1}};
    ConfigureLink(sections);
    Start();
    SignInBob();
    Json({"secretary", "open", "--command-id", "open-1"});
  }
  // The state word of each candidate the status shows, by message number.
  std::map<int64_t, std::string> Candidates() {
    std::map<int64_t, std::string> out;
    for (const json& c :
         Json({"secretary", "status"})["secretary"].value("candidates", json::array())) {
      out[c.value("seq", int64_t{0})] = c.value("state", "");
    }
    return out;
  }
  // Waits until the status shows the candidate in that state.
  bool Reaches(int64_t seq, const std::string& state) {
    return Eventually(
        [&] {
          auto c = Candidates();
          return c.count(seq) != 0 && c[seq] == state;
        },
        std::chrono::seconds(90));
  }

  server::testing::SettingsRoutes settings_{*server_};
  server::testing::Feeds feeds_{*server_};
};

TEST_F(SecretaryCandidatesTest, WatchedMessagesAreAdmittedWithinTheBudgetGivenAndJudged) {
  // A watch starts at the chat's end as the host first reads it, and a message that lands before
  // that read is never a candidate: Cara writes until one of hers is admitted.
  int64_t seq = 1;
  int64_t first = 0;
  for (int tries = 0; tries < 5 && first == 0; ++tries) {
    testing::GroupMessage(feeds_, ++seq, "acc_cara", "anyone for coffee?");
    Eventually(
        [&] {
          const auto c = Candidates();
          if (!c.empty()) first = c.begin()->first;
          return first != 0;
        },
        std::chrono::seconds(40));
  }
  ASSERT_NE(first, 0) << "no message of the watched chat became a candidate";
  // The budget of one is spent: the next message is over it and never given.
  testing::GroupMessage(feeds_, ++seq, "acc_dan", "who has the ladder?");
  const int64_t over = seq;
  EXPECT_TRUE(Reaches(over, "over_budget")) << Json({"secretary", "status"}).dump();
  EXPECT_TRUE(Reaches(first, "given")) << Json({"secretary", "status"}).dump();

  // Judged once; the same command again answers the first result.
  json judged =
      Json({"secretary", "judge", "--chat", "grp", "--seq", std::to_string(first), "--decision",
            " act ", "--reason", "Cara asks for company", "--command-id", "judge-1"});
  EXPECT_EQ(judged["candidate"].value("state", ""), "judged") << judged.dump();
  EXPECT_EQ(judged["candidate"].value("decision", ""), "act") << judged.dump();
  EXPECT_EQ(judged["receipt"].value("outcome", 0), 1) << judged.dump();
  json again =
      Json({"secretary", "judge", "--chat", "grp", "--seq", std::to_string(first), "--decision",
            " act ", "--reason", "Cara asks for company", "--command-id", "judge-1"});
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();
  EXPECT_EQ(again["candidate"], judged["candidate"]);
  Said other =
      Quav({"secretary", "judge", "--chat", "grp", "--seq", std::to_string(first), "--decision",
            "ignore", "--reason", "changed my mind", "--command-id", "judge-1"});
  EXPECT_NE(other.code, 0) << other.out;
  Said never = Quav({"secretary", "judge", "--chat", "grp", "--seq", std::to_string(over),
                     "--decision", "ignore", "--reason", "over the budget"});
  EXPECT_NE(never.code, 0) << never.out;
  EXPECT_THAT(never.out, HasSubstr("no candidate grp #" + std::to_string(over) +
                                   " was given to the secretary"))
      << never.out;

  // A budget of three counts the judged candidate and not those over the budget: of four more
  // candidates two are given and two are over it. Bob's own message and one to him are none.
  ASSERT_EQ(Quav({"config", "set", "secretary.candidate_budget", "3"}).code, 0);
  const struct {
    const char* author;
    const char* body;
    const char* to;
    const char* want;  // its state; empty: no candidate
  } next[] = {
      {"acc_cara", "fence posts arrived", "", "given"},
      {"acc_bob", "I will look", "", ""},
      {"acc_dan", "Bob, can you sign?", "acc_bob", ""},
      {"acc_dan", "paint is blue", "", "given"},
      {"acc_cara", "rain tomorrow", "", "over_budget"},
      {"acc_dan", "any gloves left?", "", "over_budget"},
  };
  const int64_t from = seq + 1;
  for (const auto& m : next) testing::GroupMessage(feeds_, ++seq, m.author, m.body, m.to);
  for (int64_t i = 0; i < static_cast<int64_t>(std::size(next)); ++i) {
    if (*next[i].want == 0) continue;
    EXPECT_TRUE(Reaches(from + i, next[i].want))
        << next[i].body << ": " << Json({"secretary", "status"}).dump();
  }
  const auto last = Candidates();
  EXPECT_EQ(last.count(from + 1), 0u) << "Bob's own message";
  EXPECT_EQ(last.count(from + 2), 0u) << "a message to Bob";
  EXPECT_EQ(last.at(first), "judged");
}

}  // namespace
}  // namespace quav::cmd
