// A message that joins a running turn of the real Claude Code, through the program itself:
// `quav serve` runs `claude` (installed by scripts/install-deps) against a scripted model server
// on the loopback whose first answer is held, so that the turn is still running when a person
// queues a second message; that message goes into the turn, and the same command id again types
// nothing more. Two queued behind the turn go once each, in order, none said not to have gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "base/context.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
namespace claude_model = session::harness::claude::testing;

// How long the program may take to reach the model: its first start may be slow.
constexpr base::Duration kModelWait = 120 * base::kSecond;

class SessionJoinRealTest : public testing::AgentHostTest {
 protected:
  // Starts a host whose claude harness asks `server`, makes a claude agent and a session of it,
  // and sends it "first", whose turn runs while the model holds its answer; *id is the session's.
  void StartAHeldTurn(claude_model::ModelServer& server, std::string* id) {
    Configure(
        json{{"claude", {{"adapter", "claude"}, {"command", json::array({QUAV_CLAUDE_PROGRAM})}}}}
            .dump());
    host_env_ = {{"ANTHROPIC_BASE_URL", server.Url()}, {"ANTHROPIC_API_KEY", "sk-test-123"}};
    ASSERT_NO_FATAL_FAILURE(Start());
    Json({"agent", "create", "helper", "--harness", "claude", "--workdir", Home() + "/work"});
    *id = NewSession("helper");
    ASSERT_FALSE(id->empty());

    Json({"session", "send", *id, "--text", "first"});
    // The model holds its answer: the turn runs.
    ASSERT_TRUE(server.WaitHeld(base::Context().WithTimeout(kModelWait)))
        << Quav({"session", "view", *id, "--json"}).out;
  }
};

TEST_F(SessionJoinRealTest, AMessageQueuedDuringAClaudeTurnJoinsItOnceForItsCommandId) {
  ASSERT_TRUE(
      session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
  claude_model::ModelServer server;
  server.Add(claude_model::Held(claude_model::Text("Looking at the first.", 3)));
  server.Add(claude_model::Text("Both are seen.", 3));
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartAHeldTurn(server, &id));
  const std::vector<std::string> queue = {"session", "queue",        id,        "--text",
                                          "second",  "--command-id", "cmd-join"};
  json joined = Json(queue);
  // Joined, not held for the turn's end.
  ASSERT_TRUE(joined.contains("message")) << joined.dump();
  EXPECT_FALSE(joined.contains("held")) << joined.dump();
  EXPECT_EQ(joined["message"].value("text", ""), "second");
  EXPECT_EQ(joined["receipt"].value("outcome", 0), 1) << joined.dump();
  // Again under the same command id: the first message, typed once.
  json again = Json(queue);
  EXPECT_EQ(again["message"].value("id", ""), joined["message"].value("id", "x")) << again.dump();
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();

  // Recorded in the conversation while the first turn still runs.
  bool recorded = false;
  for (const json& m : Json({"session", "messages", id}).value("items", json::array())) {
    recorded = recorded || (m.value("author", 0) == 1 && m.value("text", "") == "second");
  }
  EXPECT_TRUE(recorded);

  server.Release();
  ASSERT_TRUE(server.WaitRequests(base::Context().WithTimeout(kModelWait), 2))
      << Quav({"session", "messages", id, "--json"}).out;
  // The turn ends once the model has answered the joined message too.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const json& m : Json({"session", "messages", id}).value("items", json::array())) {
          if (m.value("author", 0) == 2 && m.value("text", "") == "Both are seen.") return true;
        }
        return false;
      },
      std::chrono::seconds(120)))
      << Quav({"session", "messages", id, "--json"}).out;
  // The joined message is bound to the turn that took it.
  int typed = 0;
  for (const json& m : Json({"session", "messages", id}).value("items", json::array())) {
    if (m.value("author", 0) != 1 || m.value("text", "") != "second") continue;
    ++typed;
    EXPECT_NE(m.value("turn_id", ""), "") << m.dump();
  }
  EXPECT_EQ(typed, 1);
  Stop();  // while the server the program talks to is still there

  // The model read the joined message once, in the same conversation after the first.
  std::vector<claude_model::Request> requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  int firsts = 0, seconds = 0;
  for (const claude_model::Message& m : requests.back().messages) {
    if (m.role != "user") continue;
    if (m.Text().find("first") != std::string::npos) ++firsts;
    if (m.Text().find("second") != std::string::npos) ++seconds;
  }
  EXPECT_EQ(firsts, 1) << requests.back().body;
  EXPECT_EQ(seconds, 1) << requests.back().body;
}

TEST_F(SessionJoinRealTest, TwoMessagesQueuedDuringAClaudeTurnAreEachTypedOnceInOrder) {
  ASSERT_TRUE(
      session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
  claude_model::ModelServer server;
  server.Add(claude_model::Held(claude_model::Text("Looking at the first.", 3)));
  server.Add(claude_model::Text("Seen the second.", 3));
  server.Add(claude_model::Text("Seen the third.", 3));
  server.Add(claude_model::Text("Nothing more.", 3));
  std::string id;
  ASSERT_NO_FATAL_FAILURE(StartAHeldTurn(server, &id));
  // The second joins the running turn; the third waits behind it.
  json second = Json({"session", "queue", id, "--text", "second"});
  ASSERT_TRUE(second.contains("message")) << second.dump();
  json third = Json({"session", "queue", id, "--text", "third"});
  ASSERT_TRUE(third.contains("held")) << third.dump();
  server.Release();

  // Over once nothing waits and the agent has answered after the third (in a turn of its own,
  // or in the second's when it joined that).
  auto items = [&] { return Json({"session", "messages", id}).value("items", json::array()); };
  ASSERT_TRUE(Eventually(
      [&] {
        json held = Json({"session", "held", id}).value("items", json::array());
        // One given up on is over too: the checks below say what became of it.
        for (const json& h : held) {
          if (h.contains("reason")) return true;
        }
        if (!held.empty()) return false;
        bool after_third = false, answered = false;
        for (const json& m : items()) {
          if (m.value("author", 0) == 1 && m.value("text", "") == "third") after_third = true;
          if (after_third && m.value("author", 0) == 2 && m.value("final", false)) answered = true;
        }
        return answered;
      },
      std::chrono::seconds(120)))
      << Quav({"session", "messages", id, "--json"}).out << Quav({"session", "held", id}).out;

  EXPECT_EQ(Json({"session", "held", id}).value("items", json::array()), json::array());
  // Each of the person's messages once, in the order written, none said not to have gone.
  std::vector<std::string> persons;
  for (const json& m : items()) {
    if (m.value("author", 0) == 1) persons.push_back(m.value("text", ""));
    EXPECT_NE(m.value("host_kind", ""), "message-not-sent") << m.dump();
  }
  EXPECT_EQ(persons, (std::vector<std::string>{"first", "second", "third"}));
  Stop();  // while the server the program talks to is still there

  // The model read each once, in one conversation.
  std::vector<claude_model::Request> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  std::map<std::string, int> read;
  for (const claude_model::Message& m : requests.back().messages) {
    if (m.role != "user") continue;
    for (const char* word : {"first", "second", "third"}) {
      if (m.Text().find(word) != std::string::npos) ++read[word];
    }
  }
  EXPECT_EQ(read, (std::map<std::string, int>{{"first", 1}, {"second", 1}, {"third", 1}}))
      << requests.back().body;
}

}  // namespace
}  // namespace quav::cmd
