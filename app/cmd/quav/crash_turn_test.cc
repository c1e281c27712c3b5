// A turn on the agent program `claude` itself cut by its host's death: `quav serve` in a home
// folder of its own runs the program against the scripted model server, the host is killed while
// the turn holds a tool's permission, the program and all it started end with the host, and the
// next host ends the turn as an interrupt would, and removes the private folder the run's files
// were in (a running host's stays).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/internal/platform/proc_testutil.h"
#include "app/internal/platform/process.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/file.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
namespace scripted = session::harness::claude::testing;

class CrashTurnTest : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        session::harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
    Configure(R"({"work": {"adapter": "claude", "command": [")" + std::string(QUAV_CLAUDE_PROGRAM) +
              R"("]}})");
    // The program's model is the scripted server.
    host_env_ = {{"ANTHROPIC_BASE_URL", server_.Url()}, {"ANTHROPIC_API_KEY", "sk-test-123"}};
  }

  // The session's conversation as it stands: the last version of each message, by id.
  std::map<std::string, json> Conversation(const std::string& session) {
    std::map<std::string, json> out;
    int64_t after = 0;
    for (;;) {
      json page = Json({"session", "messages", session, "--after", std::to_string(after)});
      const json items = page.value("items", json::array());
      for (const json& m : items) out[m.value("id", "")] = m;
      const int64_t next = page.value("next", after);
      if (items.empty() || next <= after) return out;
      after = next;
    }
  }

  // The program's first turn, so that the next one meets a program that has started.
  void FirstTurn(const std::string& id) {
    // The program's first prompt also asks the model for the session's title, in an order of its
    // own: both requests are given the same answer, and the tool's turn comes after them.
    server_.Add({scripted::Text("Ready.", 2), scripted::Text("Ready.", 2)});
    Json({"session", "send", id, "--text", "please tell me when you are ready to work"});
    ASSERT_EQ(Reply(id, std::chrono::seconds(120)), "Ready.");
    ASSERT_TRUE(server_.WaitRequests(base::Context().WithTimeout(60 * base::kSecond), 2));
  }

  // Waits, for at most two minutes, until the session holds a permission request; its id.
  std::string HeldPermission(const std::string& id) {
    std::string request;
    Eventually(
        [&] {
          for (const json& q : Json({"session", "requests", id}).value("items", json::array())) {
            if (q.value("kind", "") == "permission") request = q.value("id", "");
          }
          return !request.empty();
        },
        std::chrono::seconds(120));
    return request;
  }

  // Kills the host as a crash would.
  void Crash() {
    ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
    host_->Wait();
    host_.reset();
    host_out_.Reset();
  }

  scripted::ModelServer server_;
};

TEST_F(CrashTurnTest, ATurnCutByTheHostsDeathIsClosedByTheNextHost) {
  Start();
  Json({"agent", "create", "demo", "--harness", "work", "--workdir", Home() + "/demo"});
  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());
  FirstTurn(id);
  server_.Add(scripted::ToolUse("Bash", R"({"command":"echo quav > ran.txt"})", "Finished."));
  Json({"session", "send", id, "--text", "write the file"});

  // The turn holds the tool's permission, its line running: each listing waits for the next
  // change, for at most two minutes in all (the program's first start may be slow).
  const std::string line = "Bash running: echo quav > ran.txt";
  bool running = false, held = false;
  int64_t seen = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !(running && held) && std::chrono::steady_clock::now() < until;) {
    json page =
        Json({"session", "messages", id, "--after", std::to_string(seen), "--wait-ms", "10000"});
    for (const json& m : page.value("items", json::array())) {
      running = running || m.value("text", "") == line;
    }
    seen = page.value("next", seen);
    for (const json& q : Json({"session", "requests", id}).value("items", json::array())) {
      held = held || q.value("kind", "") == "permission";
    }
  }
  ASSERT_TRUE(running && held) << Json({"session", "messages", id}).dump() << "\n"
                               << Json({"session", "requests", id}).dump();
  const std::map<std::string, json> before = Conversation(id);

  std::vector<pid_t> program = platform::testing::AwaitDescendants(host_->pid(), "claude", 1);
  ASSERT_EQ(program.size(), 1u);
  const auto killed = std::chrono::steady_clock::now();
  Crash();
  // Nothing of the program's process group runs on: no model stream is read to its end, no tool
  // runs with nobody watching.
  ASSERT_TRUE(platform::testing::GroupGone(program[0])) << "the program outlived its host";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
  Start();

  const std::map<std::string, json> after = Conversation(id);
  int tools = 0, crashed = 0;
  for (const auto& [mid, m] : after) {
    SCOPED_TRACE(m.dump());
    crashed += m.value("host_kind", "") == "host-crashed";
    EXPECT_TRUE(m.value("final", false)) << "a client waiting for the final text would wait on";
    if (m.value("host_kind", "") == "tool") {
      ++tools;
      EXPECT_EQ(m.value("text", ""), "Bash stopped: echo quav > ran.txt");
    }
    // Each message keeps the text it had; only the tool line's status moves.
    auto was = before.find(mid);
    if (was != before.end() && m.value("host_kind", "") != "tool") {
      EXPECT_EQ(m.value("text", ""), was->second.value("text", ""));
    }
  }
  EXPECT_EQ(tools, 1);
  EXPECT_EQ(crashed, 1) << "the next host ends the turn and says why";
  EXPECT_FALSE(std::filesystem::exists(Home() + "/demo/ran.txt")) << "the command never ran";
}

TEST_F(CrashTurnTest, AToolThatRunsForTheProgramEndsWithTheHost) {
  Start();
  Json({"agent", "create", "demo", "--harness", "work", "--workdir", Home() + "/demo"});
  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());
  FirstTurn(id);
  // A command that runs until it is killed, allowed as a person would allow it; the program runs
  // it in a session of its own.
  server_.Add(scripted::ToolUse("Bash", R"({"command":"tail -f /dev/null"})", "Finished."));
  Json({"session", "send", id, "--text", "watch nothing"});
  const std::string request = HeldPermission(id);
  ASSERT_FALSE(request.empty()) << Json({"session", "messages", id}).dump();
  Json({"session", "respond", id, request, "--choice", "allow"});
  std::vector<pid_t> tool = platform::testing::AwaitDescendants(host_->pid(), "tail", 1);
  ASSERT_EQ(tool.size(), 1u);
  std::vector<pid_t> program = platform::testing::AwaitDescendants(host_->pid(), "claude", 1);
  ASSERT_EQ(program.size(), 1u);

  const auto killed = std::chrono::steady_clock::now();
  Crash();
  ASSERT_TRUE(platform::testing::GroupGone(program[0])) << "the program outlived its host";
  ASSERT_TRUE(platform::testing::Gone(tool[0])) << "its tool outlived the host";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
}

TEST_F(CrashTurnTest, TheNextHostRemovesThePrivateFolderOfAKilledHostsRunAndOnlyThat) {
  const std::string tmp = Home() + "/tmp";
  base::MakeDirs(tmp, 0700);
  host_env_["TMPDIR"] = tmp;
  // A folder as a run of a host that still runs makes it: this test's own process.
  const std::string running = tmp + "/quav-claude-" + platform::HostIdentity() + "-abcdef";
  base::MakeDirs(running, 0700);
  Start();
  Json({"agent", "create", "demo", "--harness", "work", "--workdir", Home() + "/demo"});
  const std::string id = NewSession("demo");
  ASSERT_FALSE(id.empty());
  FirstTurn(id);
  // The run's own: its tool servers' configuration, in a folder named for its host.
  std::string left;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& name : base::ListDir(tmp)) {
          if (tmp + "/" + name != running &&
              std::filesystem::exists(tmp + "/" + name + "/mcp.json")) {
            left = tmp + "/" + name;
          }
        }
        return !left.empty();
      },
      std::chrono::seconds(10)))
      << "none in " << tmp;
  Crash();
  ASSERT_TRUE(std::filesystem::exists(left)) << "a killed host removes nothing";

  Start();
  EXPECT_FALSE(std::filesystem::exists(left)) << "what the killed host left";
  EXPECT_TRUE(std::filesystem::exists(running)) << "a folder of a host that runs";
}

}  // namespace
}  // namespace quav::cmd
