// The secretary's tools through the program itself: the real Claude Code as the secretary's
// harness on the scripted model server, whose tool server is `quav mcp --profile secretary`; and
// the secretary profile's calls on a running host, the deletes it may not do alone waiting for the
// person's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/mcp_process_testing.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "base/file.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace model = session::harness::claude::testing;

constexpr std::chrono::seconds kReplyWait{120};

// Writes the configuration: the harnesses given, and the secretary on, run by `secretary`.
void ConfigureSecretary(const testing::HostFolders& folders, const json& harnesses,
                        const std::string& secretary) {
  base::MakeDirs(folders.config(), 0700);
  base::WriteFileAtomic(folders.config() + "/entrypoint.json",
                        json{{"session", {{"harnesses", harnesses}}},
                             {"secretary", {{"enabled", true}, {"harness", secretary}}}}
                            .dump());
}

class McpSecretaryRealTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
    ConfigureSecretary(
        folders_,
        {{"claude", {{"adapter", "claude"}, {"command", json::array({QUAV_CLAUDE_PROGRAM})}}},
         {"echo", {{"adapter", "echo"}, {"command", json::array({"cat"})}}}},
        "claude");
    host_env_ = {{"ANTHROPIC_BASE_URL", server_.Url()}, {"ANTHROPIC_API_KEY", "sk-test-123"}};
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override {
    if (host_) Stop();  // while the server the program talks to is still there
  }

  model::ModelServer server_;
};

TEST_F(McpSecretaryRealTest, ClaudeListsThePersonsSessionsAndItsNextRequestCarriesThem) {
  Json({"agent", "create", "plain", "--harness", "echo", "--workdir", Home() + "/plain"});
  const std::string worker = NewSession("plain");
  ASSERT_FALSE(worker.empty());
  json opened = Json({"secretary", "open", "--command-id", "open-1"});
  const std::string secretary = opened["secretary"]["session"]["session"].value("id", "");
  ASSERT_FALSE(secretary.empty()) << opened.dump();

  server_.Add(model::ToolUse("mcp__quav__sessions", "{}", "One session runs."));
  Json({"session", "send", secretary, "--text", "what runs?"});
  EXPECT_EQ(Reply(secretary, kReplyWait), "One session runs.");
  EXPECT_TRUE(Json({"session", "requests", secretary}).value("items", json::array()).empty())
      << "a read tool runs without asking";

  // The request after the tool's use carries its answer: this host's sessions, the secretary's
  // own left out.
  std::string use;
  const model::Block* result = nullptr;
  std::vector<model::Request> requests = server_.Requests();
  for (const model::Request& r : requests) {
    for (const model::Message& m : r.messages) {
      for (const model::Block& b : m.blocks) {
        if (b.type == "tool_use" && b.name == "mcp__quav__sessions") use = b.tool_use_id;
        if (b.type == "tool_result" && !use.empty() && b.tool_use_id == use) result = &b;
      }
    }
    if (result != nullptr) break;
  }
  ASSERT_NE(result, nullptr) << "no request carried the answer of " << use;
  EXPECT_FALSE(result->is_error) << result->text;
  json listed = json::parse(result->text, nullptr, false);
  ASSERT_FALSE(listed.is_discarded()) << result->text;
  ASSERT_EQ(listed["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["sessions"][0]["session_id"], worker);
  EXPECT_EQ(listed["sessions"][0]["agent"], "plain");
  EXPECT_EQ(listed["sessions"][0]["state"], "active");
  EXPECT_THAT(result->text, ::testing::Not(HasSubstr(secretary)));
}

}  // namespace
}  // namespace quav::cmd
