// The host's tools in sessions of the real Claude Code (installed by scripts/install-deps) on the
// scripted model server: the program starts `quav mcp --profile session` as its tool server,
// runs the tools the host allows without asking, and a wait in another session wakes when its
// turn ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/mcp_process_testing.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "base/context.h"

namespace quav::cmd {
namespace {

using client::testing::Logged;
using client::testing::ScriptedHost;
using nlohmann::json;
using ::testing::HasSubstr;
namespace model = session::harness::claude::testing;

constexpr std::chrono::seconds kReplyWait{120};

class McpRealTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
    Configure(
        json{{"claude", {{"adapter", "claude"}, {"command", json::array({QUAV_CLAUDE_PROGRAM})}}},
             {"echo", {{"adapter", "echo"}, {"command", json::array({"cat"})}}}}
            .dump());
    host_env_ = {{"ANTHROPIC_BASE_URL", server_.Url()}, {"ANTHROPIC_API_KEY", "sk-test-123"}};
    ASSERT_NO_FATAL_FAILURE(Start());
    Json({"agent", "create", "helper", "--harness", "claude", "--workdir", Home() + "/work"});
  }
  void TearDown() override {
    if (host_) Stop();  // while the server the program talks to is still there
  }

  model::ModelServer server_;
};

TEST_F(McpRealTest, ClaudeCallsContextWithoutAskingAndReadsItsAnswer) {
  server_.Add(model::ToolUse("mcp__quav__context", "{}", "Read it."));
  const std::string id = NewSession("helper");
  ASSERT_FALSE(id.empty());
  Json({"session", "send", id, "--text", "hi"});
  EXPECT_EQ(Reply(id, kReplyWait), "Read it.");
  EXPECT_TRUE(Json({"session", "requests", id}).value("items", json::array()).empty())
      << "nobody was asked";

  std::vector<model::Request> requests = server_.Requests();
  ASSERT_GE(requests.size(), 2u);
  const model::Block* result = nullptr;
  for (const model::Message& m : requests[1].messages) {
    for (const model::Block& b : m.blocks) {
      if (b.type == "tool_result") result = &b;
    }
  }
  ASSERT_NE(result, nullptr) << requests[1].body;
  EXPECT_FALSE(result->is_error) << result->text;
  json context = json::parse(result->text, nullptr, false);
  ASSERT_FALSE(context.is_discarded()) << result->text;
  EXPECT_EQ(context["session"]["id"], id);
  EXPECT_EQ(context["session"]["harness"], "claude");
  EXPECT_EQ(context["new_chat"], true);
  EXPECT_EQ(context["agent"], "helper");
}

TEST_F(McpRealTest, AWaitWakesWhenTheOtherSessionsTurnEnds) {
  Json({"agent", "create", "plain", "--harness", "echo", "--workdir", Home() + "/plain"});
  const std::string waiting = NewSession("plain");
  const std::string working = NewSession("helper");
  ASSERT_FALSE(waiting.empty() || working.empty());
  server_.Add(model::Held(model::Text("All done.", 2)));
  Json({"session", "send", working, "--text", "hi"});
  ASSERT_TRUE(server_.WaitHeld(base::Context().WithTimeout(kReplyWait))) << "the turn runs";

  ScriptedHost front;
  front.PassTo(folders_.socket());
  testing::Piped mcp({QUAV_BIN, "mcp"}, testing::EnvWith({{"QUAV_SESSION", waiting},
                                                          {"QUAV_SOCKET", front.socket()}}));
  ASSERT_TRUE(mcp.Write(
      json{{"jsonrpc", "2.0"},
           {"id", 1},
           {"method", "tools/call"},
           {"params", {{"name", "wait"}, {"arguments", {{"session_ids", json::array({working})}}}}}}
          .dump() +
      "\n"));
  // Once the status watcher polls, the wait holds its first marks: the turn still runs.
  ASSERT_TRUE(front.AwaitRequest(
      [](const Logged& l) {
        return l.op == "session WaitSessions" && l.query.find("wait_ms=25000") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << mcp.Err();
  server_.Release();
  std::optional<std::string> line = mcp.Line(std::chrono::seconds(30));
  ASSERT_TRUE(line) << mcp.Err();
  json answer = testing::Content(json::parse(*line)["result"]);
  ASSERT_EQ(answer["changed"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["changed"][0]["session"], working);
  // The reply's message is stored a moment before the turn ends, so the wait may wake on the
  // message alone.
  EXPECT_THAT(answer["changed"][0]["changed"].dump(),
              ::testing::AnyOf(HasSubstr("turn_ended"), HasSubstr("message")));
  mcp.CloseInput();
  EXPECT_EQ(mcp.Wait(), 0) << mcp.Err();
  EXPECT_EQ(Reply(working, kReplyWait), "All done.");
}

}  // namespace
}  // namespace quav::cmd
