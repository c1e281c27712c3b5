// The copy's search, the usage report and the skills of a hosted agent through the program
// itself: `quav serve` in a home folder of its own, signed in to the scripted account server
// whose feeds the host copies, or signed out; `quav search find`, `quav memory search`,
// `quav session turns` and a session of an agent that enables a skill, as a person types them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/feeds.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/fixture/real_program.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Said;

class SearchCommandsTest : public testing::AccountHostTest {
 protected:
  void SignIn() {
    accounts_.Add(Bob());
    ConfigureLink();
    Start();
    SignInBob();
  }
  // The snippets of a search's hits, once it finds as many as wanted (the copy is made in the
  // background).
  std::vector<std::string> Found(const std::vector<std::string>& args, size_t want) {
    std::vector<std::string> out;
    Eventually([&] {
      out.clear();
      Said s = Quav([&] {
        std::vector<std::string> a = args;
        a.push_back("--json");
        return a;
      }());
      json j = json::parse(s.printed, nullptr, false);
      if (s.code != 0 || j.is_discarded()) return false;
      for (const json& h : j.value("items", json::array())) out.push_back(h.value("snippet", ""));
      return out.size() >= want;
    });
    return out;
  }

  server::testing::Feeds feeds_{*server_};
};

TEST_F(SearchCommandsTest, SearchFindsAPhraseAndLeavesOutAWord) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  feeds_.Put("chat", "chat", "ch_1", R"({"id":"ch_1","with":"acc_cara","title":"Cara"})");
  int seq = 0;
  for (const char* body :
       {"the release notes are ready", "the release notes are a draft", "release the notes"}) {
    ++seq;
    feeds_.Put("chat", "message", "ch_1/m" + std::to_string(seq),
               json{{"id", "m" + std::to_string(seq)},
                    {"seq", seq},
                    {"author", "acc_cara"},
                    {"at", "2026-01-01T00:00:00Z"},
                    {"body", body}}
                   .dump());
  }
  EXPECT_THAT(Found({"search", "find", R"("release notes" -draft)"}, 1),
              ElementsAre("the «release notes» are ready"));
  Said plain = Quav({"search", "find", R"("release notes" -draft)"});
  EXPECT_EQ(plain.code, 0) << plain.out;
  EXPECT_THAT(plain.out, HasSubstr("release notes"));

  // Led by a blank, so that it is the query rather than a flag.
  Said only_out = Quav({"search", "find", " -draft"});
  EXPECT_NE(only_out.code, 0);
  EXPECT_THAT(only_out.out, HasSubstr("name at least one word to find")) << only_out.out;
}

TEST_F(SearchCommandsTest, MemorySearchFindsOnlyActiveMemories) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  feeds_.Put("memory", "memory", "me_1",
             R"({"id":"me_1","version":"1","title":"Deploy checklist","text":"run the )"
             R"(migrations first","state":1,"updated_at":"2026-01-01T00:00:00Z"})");
  feeds_.Put("memory", "memory", "me_2",
             R"({"id":"me_2","version":"1","title":"Deploy secrets","text":"rotate",)"
             R"("state":2,"updated_at":"2026-01-01T00:00:01Z"})");
  EXPECT_THAT(Found({"memory", "search", "--query", "deploy"}, 1),
              ElementsAre("«Deploy» checklist"));
  json secrets = Json({"memory", "search", "--query", "secrets"});
  EXPECT_TRUE(secrets.value("items", json::array()).empty()) << secrets.dump();
}

TEST_F(SearchCommandsTest, SignedOutTheTurnsReportSaysItCouldNotPull) {
  ASSERT_NO_FATAL_FAILURE(Start());
  json turns = Json({"session", "turns", "--pull"});
  EXPECT_EQ(turns.value("pull_error", ""), "signed out: only this device's turns") << turns.dump();
  EXPECT_TRUE(turns.value("items", json::array()).empty()) << turns.dump();
}

TEST_F(SearchCommandsTest, AnAgentsEnabledLocalSkillIsInItsSessionsStart) {
  ASSERT_TRUE(
      session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
  namespace claude_model = session::harness::claude::testing;
  claude_model::ModelServer model;
  model.Add(claude_model::Text("Noted.", 3));
  json table = {
      {"claude", {{"adapter", "claude"}, {"command", json::array({QUAV_CLAUDE_PROGRAM})}}}};
  Configure(table.dump());
  host_env_ = {{"ANTHROPIC_BASE_URL", model.Url()}, {"ANTHROPIC_API_KEY", "sk-test-123"}};
  ASSERT_NO_FATAL_FAILURE(Start());

  json skill = Json(
      {"skill", "create", "--name", "hinges", "--content", "Always mind the garden gate hinge."});
  const std::string id = skill["skill"].value("id", "");
  ASSERT_FALSE(id.empty()) << skill.dump();
  Json({"agent", "create", "helper", "--harness", "claude", "--workdir", Home() + "/work"});
  Json({"agent", "edit", "helper", "--skill-ids", id});
  const std::string session = NewSession("helper");
  ASSERT_FALSE(session.empty());
  Json({"session", "send", session, "--text", "hi"});
  EXPECT_EQ(Reply(session, std::chrono::seconds(120)), "Noted.")
      << Quav({"session", "view", session, "--json"}).out;
  Stop();  // while the server the program talks to is still there
  std::vector<claude_model::Request> requests = model.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests[0].body, HasSubstr("Always mind the garden gate"));
}

}  // namespace
}  // namespace quav::cmd
