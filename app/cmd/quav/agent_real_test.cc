// A hosted agent on each real agent program, through the program itself: `quav serve` in a home
// folder of its own runs `claude` or `codex` (installed by scripts/install-deps) against a
// scripted model server on the loopback, and a person's message is answered with the model's
// scripted text, read back with `quav session messages`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/codex/testing/responses_server.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "base/file.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
namespace claude_model = session::harness::claude::testing;
namespace codex_model = session::harness::codex::testing;

// How long the agent's first reply may take: the program's first start may be slow.
constexpr std::chrono::seconds kReplyWait{120};

class AgentRealTest : public testing::AgentHostTest {
 protected:
  // The harness `name` on its adapter of that name runs `program`, with `env` set for it.
  void Harness(const std::string& name, const std::string& program, const json& env) {
    json row = {{"adapter", name}, {"command", json::array({program})}};
    if (!env.empty()) row["env"] = env;
    json table = json::object();
    table[name] = row;
    Configure(table.dump());
  }

  // Checks that the host finds the program of the harness, then has an agent on it answer
  // "hi"; gives the reply.
  std::string OneTurn(const std::string& harness, const std::string& program) {
    bool listed = false;
    for (const json& h : Json({"harness", "list"}).value("items", json::array())) {
      if (h.value("name", "") != harness) continue;
      listed = true;
      EXPECT_EQ(h.value("program", ""), program);
      EXPECT_EQ(h.value("reason", ""), "") << "the host cannot start the program";
    }
    EXPECT_TRUE(listed) << harness;
    json made =
        Json({"agent", "create", "helper", "--harness", harness, "--workdir", Home() + "/work"});
    EXPECT_EQ(made["agent"].value("harness", ""), harness);
    const std::string id = NewSession("helper");
    if (id.empty()) return "";
    json sent = Json({"session", "send", id, "--text", "hi"});
    EXPECT_EQ(sent["message"].value("text", ""), "hi");
    std::string reply = Reply(id, kReplyWait);
    if (reply.empty()) ADD_FAILURE() << "no reply: " << Quav({"session", "view", id, "--json"}).out;
    return reply;
  }
};

TEST_F(AgentRealTest, ClaudeAnswersATurn) {
  ASSERT_TRUE(
      session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
  claude_model::ModelServer server;
  server.Add(claude_model::Text("Hello from the scripted model.", 3));
  Harness("claude", QUAV_CLAUDE_PROGRAM, json::object());
  // The program reaches the scripted server only; its own files go to the test's home.
  host_env_ = {{"ANTHROPIC_BASE_URL", server.Url()}, {"ANTHROPIC_API_KEY", "sk-test-123"}};
  ASSERT_NO_FATAL_FAILURE(Start());

  EXPECT_EQ(OneTurn("claude", QUAV_CLAUDE_PROGRAM), "Hello from the scripted model.");
  Stop();  // while the server the program talks to is still there
  std::vector<claude_model::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  bool asked = false;
  for (const claude_model::Message& m : requests[0].messages) {
    asked = asked || (m.role == "user" && m.Text().find("hi") != std::string::npos);
  }
  EXPECT_TRUE(asked) << requests[0].body;
}

TEST_F(AgentRealTest, CodexAnswersATurn) {
  ASSERT_TRUE(
      session::harness::fixture::Installed("codex", QUAV_CODEX_VERSION, QUAV_CODEX_PROGRAM));
  codex_model::ResponsesServer server;
  server.Add(codex_model::Text("Hello from the scripted model.", 3));
  // The program's home names the scripted server as its model provider, with its calls
  // elsewhere turned off. The provider's key is the harness row's: the host hands its own
  // QUAV_ variables to no program it starts.
  const std::string codex_home = Home() + "/.codex";
  base::MakeDirs(codex_home, 0700);
  base::WriteFileAtomic(codex_home + "/config.toml", server.Config());
  Harness("codex", QUAV_CODEX_PROGRAM,
          json::object({{codex_model::kKeyVariable, codex_model::kKey}}));
  host_env_ = {{"CODEX_HOME", codex_home}};
  ASSERT_NO_FATAL_FAILURE(Start());

  EXPECT_EQ(OneTurn("codex", QUAV_CODEX_PROGRAM), "Hello from the scripted model.");
  Stop();  // while the server the program talks to is still there
  std::vector<codex_model::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Said(), ::testing::ElementsAre("user: hi"));
  EXPECT_EQ(requests[0].model, codex_model::kModel);
}

// A Codex run that cannot get past its first turn, its key never having reached the program or
// the model server refusing it, ends at once, and the session's view says why.
TEST_F(AgentRealTest, ACodexRunWithoutAWorkingKeyEndsSayingWhy) {
  ASSERT_TRUE(
      session::harness::fixture::Installed("codex", QUAV_CODEX_VERSION, QUAV_CODEX_PROGRAM));
  codex_model::ResponsesServer server;
  server.Add(codex_model::Failure(
      401, R"({"error":{"message":"bad key","type":"invalid_request_error"}})"));
  const std::string codex_home = Home() + "/.codex";
  base::MakeDirs(codex_home, 0700);
  base::WriteFileAtomic(codex_home + "/config.toml", server.Config());
  // The host hands its own QUAV_ variables to no program: the key set for the host alone never
  // reaches the harness without one in its row.
  json keyed = {{"adapter", "codex"},
                {"command", json::array({QUAV_CODEX_PROGRAM})},
                {"env", {{codex_model::kKeyVariable, codex_model::kKey}}}};
  json bare = {{"adapter", "codex"}, {"command", json::array({QUAV_CODEX_PROGRAM})}};
  Configure(json{{"codex", bare}, {"keyed", keyed}}.dump());
  host_env_ = {{"CODEX_HOME", codex_home}, {codex_model::kKeyVariable, codex_model::kKey}};
  ASSERT_NO_FATAL_FAILURE(Start());

  struct Case {
    std::string harness, says;
  };
  const Case cases[] = {
      {"codex", "codex: Missing environment variable: `QUAV_TEST_API_KEY`."},
      {"keyed", "bad key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.harness);
    Json({"agent", "create", "on-" + c.harness, "--harness", c.harness, "--workdir",
          Home() + "/" + c.harness});
    const std::string id = NewSession("on-" + c.harness);
    ASSERT_FALSE(id.empty());
    Json({"session", "send", id, "--text", "hi"});
    // Well before the run would have lingered its minute out.
    json runtime;
    EXPECT_TRUE(Eventually([&] {
      runtime = Json({"session", "view", id})["summary"]["runtime"];
      return runtime.value("state", 0) == 4;
    })) << runtime.dump();
    EXPECT_THAT(runtime.value("error", ""), ::testing::HasSubstr(c.says)) << runtime.dump();
    EXPECT_EQ(runtime.value("end_reason", 0), 4) << "credentials";
  }
  Stop();
  EXPECT_EQ(server.Requests().size(), 1u) << "only the keyed run asked the model";
}

}  // namespace
}  // namespace quav::cmd
