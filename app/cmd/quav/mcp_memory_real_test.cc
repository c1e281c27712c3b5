// The memory tools on a real signed-out host: the real Claude Code recalls without asking, asks
// before it forgets a device note, and the forget it was allowed is held until the person
// approves it; outside a session the held forget cannot be asked for at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/mcp_process_testing.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/fixture/real_program.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;
namespace model = session::harness::claude::testing;

// The longest wait for a turn of the real program; a condition that is met sooner ends the wait.
constexpr std::chrono::seconds kReplyWait{120};

// The program under the host is real and its model is scripted: the tests queue the model's
// replies in server_ and then look at what the host holds, says and keeps.
class McpMemoryRealTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    // A program that is not installed fails the test here, before a host is started; it is not
    // skipped.
    ASSERT_TRUE(
        session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
    Configure(
        json{{"claude", {{"adapter", "claude"}, {"command", json::array({QUAV_CLAUDE_PROGRAM})}}}}
            .dump());
    // Set before Start, so that the real program takes its model replies from server_.
    host_env_ = {{"ANTHROPIC_BASE_URL", server_.Url()}, {"ANTHROPIC_API_KEY", "sk-test-123"}};
    ASSERT_NO_FATAL_FAILURE(Start());
    Json({"agent", "create", "helper", "--harness", "claude", "--workdir", Home() + "/work"});
  }
  void TearDown() override {
    // TearDown runs also when SetUp gave up early, and then there may be no host to stop.
    if (host_) Stop();
  }

  // The open held requests of the session of that kind.
  std::vector<json> Open(const std::string& id, const std::string& kind) {
    std::vector<json> out;
    for (const json& q : Json({"session", "requests", id}).value("items", json::array())) {
      if (q.value("kind", "") == kind) out.push_back(q);
    }
    return out;
  }
  // Whether the session's messages come to hold one whose text has that in it.
  bool Says(const std::string& id, const std::string& text, std::string* all = nullptr) {
    // Declared outside the polling lambda, so that the last listing is still there for *all when
    // the text never came, and a failure can show it.
    Said listed;
    const bool found = Eventually(
        [&] {
          listed = Quav({"session", "messages", id, "--limit", "500", "--json"});
          return listed.out.find(text) != std::string::npos;
        },
        kReplyWait);
    if (all != nullptr) *all = listed.out;
    return found;
  }
  // The ids of the device notes a recall without a query gives; an answer without items counts as
  // no notes.
  std::vector<std::string> Notes() {
    std::vector<std::string> out;
    for (const json& m : Json({"memory", "device-recall"}).value("items", json::array())) {
      out.push_back(m.value("id", ""));
    }
    return out;
  }

  model::ModelServer server_;
};

// Two questions are told apart: the program's own "permission", which lets the tool be called, and
// the host's "approval", which lets the forget happen. The note has to survive the first and go
// with the second.
TEST_F(McpMemoryRealTest, ClaudeRecallsUnaskedAndItsForgetWaitsForThePerson) {
  const std::string note = Json({"memory", "device-note", "--title", "Build", "--text", "use make",
                                 "--scope", "device"})["memory"]["id"];
  ASSERT_EQ(Notes(), std::vector<std::string>{note});
  const std::string id = NewSession("helper");
  ASSERT_FALSE(id.empty());

  // The scripted model first calls the tool and then says "Recalled.", so that reply shows that
  // the tool call came to its end.
  server_.Add(model::ToolUse("mcp__quav__recall_memory", R"({"query":"build"})", "Recalled."));
  Json({"session", "send", id, "--text", "what do we build with?"});
  EXPECT_EQ(Reply(id, kReplyWait), "Recalled.");
  EXPECT_TRUE(Open(id, "permission").empty()) << "a recall is run without asking";

  server_.Add(
      model::ToolUse("mcp__quav__forget_device_memory", json{{"id", note}}.dump(), "Asked."));
  server_.Add(model::Text("Noted."));
  Json({"session", "send", id, "--text", "forget that note"});
  std::vector<json> asked;
  // The assignment inside the condition keeps the list of the last poll, so asked[0] exists once
  // this has passed.
  ASSERT_TRUE(Eventually([&] { return !(asked = Open(id, "permission")).empty(); }, kReplyWait))
      << "the program asks before it forgets";
  Json({"session", "respond", id, asked[0]["id"], "--choice", "allow"});
  // The search runs over raw JSON, and the quotes make it match a text that is "Asked." as a
  // whole. Once it is there the tool call has ended, so the approval below is read without
  // waiting.
  EXPECT_TRUE(Says(id, "\"Asked.\""));
  std::vector<json> held = Open(id, "approval");
  ASSERT_EQ(held.size(), 1u) << Json({"session", "requests", id}).dump();
  EXPECT_EQ(Notes(), std::vector<std::string>{note}) << "allowed, the forget is only held";

  Json({"session", "respond", id, held[0]["id"], "--choice", "approve"});
  EXPECT_TRUE(Eventually([&] { return Notes().empty(); })) << "approved, the note is gone";
  std::string told;
  // The id of the held request is part of the text looked for, so news of another request would
  // not pass.
  EXPECT_TRUE(Says(
      id,
      "Your person approved the request " + held[0].value("id", "") + " of forget_device_memory",
      &told))
      << "the session is told: " << told;
}

// The profile is still "session", but no session is named: the tool can be called, yet there is
// nowhere to ask for its approval.
TEST_F(McpMemoryRealTest, OutsideASessionTheForgetCannotBeAskedFor) {
  const std::string note = Json({"memory", "device-note", "--title", "Build", "--text", "use make",
                                 "--scope", "device"})["memory"]["id"];
  // QUAV_SESSION is set to empty, not left out, so a value from the test's own environment cannot
  // slip in.
  testing::Piped mcp({QUAV_BIN, "mcp", "--profile", "session"},
                     testing::EnvWith({{"QUAV_SESSION", ""}, {"QUAV_SOCKET", folders_.socket()}}));
  ASSERT_TRUE(
      mcp.Write(json{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "forget_device_memory"}, {"arguments", {{"id", note}}}}}}
                    .dump() +
                "\n"));
  std::optional<std::string> line = mcp.Line(std::chrono::seconds(30));
  ASSERT_TRUE(line) << mcp.Err();
  json result = json::parse(*line)["result"];
  // The refusal is a tool result with isError, not a JSON-RPC error, so the agent gets to read the
  // reason.
  EXPECT_EQ(result["isError"], true);
  EXPECT_THAT(result.dump(), HasSubstr("this call has none"));
  mcp.CloseInput();
  EXPECT_EQ(mcp.Wait(), 0) << mcp.Err();
  EXPECT_EQ(Notes(), std::vector<std::string>{note});
}

}  // namespace
}  // namespace quav::cmd
