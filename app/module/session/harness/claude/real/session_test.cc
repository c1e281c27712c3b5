// Whole sessions on the agent program `claude` itself: the session service with a real store and
// the pipes launcher starts the program through the claude adapter, against the scripted model
// server; the person's turns, answers, interrupts and a resumed conversation are read back from
// the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/service/program_session_testing.h"
#include "base/file.h"

namespace quav::session::service {
namespace {

namespace fs = std::filesystem;
namespace scripted = harness::claude::testing;
using ::testing::HasSubstr;

class ClaudeSessionTest : public ProgramSessionTest {
 protected:
  void SetUp() override {
    ProgramSessionTest::SetUp();
    ASSERT_TRUE(harness::fixture::Installed("claude", QUAV_CLAUDE_VERSION, QUAV_CLAUDE_PROGRAM));
    auto adapter = std::make_shared<harness::claude::Adapter>();
    adapter->HandshakeWait = 60 * base::kSecond;  // the program's first start may be slow
    // The program's own files go to the test's home; the model is the scripted server.
    Serve("claude", QUAV_CLAUDE_PROGRAM,
          {{"HOME", home_},
           {"ANTHROPIC_BASE_URL", server_.Url()},
           {"ANTHROPIC_API_KEY", "sk-test-123"}},
          adapter, [this](Options& o) {
            o.Assist = [this](const model::Session&) -> std::optional<harness::Assist> {
              if (instructions_.empty()) return std::nullopt;
              harness::Assist a;
              a.Instructions = instructions_;
              return a;
            };
          });
  }

  scripted::ModelServer server_;
  std::string instructions_;  // the host's instructions for the agent; none when empty
};

TEST_F(ClaudeSessionTest, TurnWithAStreamedReply) {
  server_.Add(scripted::Text("Hello there!", 3));
  ASSERT_NO_FATAL_FAILURE(HiIsAnswered());
  std::vector<scripted::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  bool asked = false;
  for (const scripted::Message& m : requests[0].messages) {
    asked = asked || (m.role == "user" && m.Text().find("hi") != std::string::npos);
  }
  EXPECT_TRUE(asked);
}

// The host's instructions for the agent reach the model in its system prompt, while the
// program's command line, which every user of the machine may read, does not hold them.
TEST_F(ClaudeSessionTest, InstructionsReachTheModelButNotTheCommandLine) {
  instructions_ = "You are the agent Plumtree-7, of the person's own project.";
  server_.Add(scripted::Text("Hello there!", 3));
  const std::string rt = StartReady();
  const std::optional<int64_t> pid = Runtime(rt).PID;
  ASSERT_TRUE(pid);
  const std::string cmdline = base::ReadFile("/proc/" + std::to_string(*pid) + "/cmdline");
  EXPECT_THAT(cmdline, HasSubstr("stream-json")) << "the program's own command line";
  EXPECT_EQ(cmdline.find("Plumtree-7"), std::string::npos) << cmdline;

  svc_->delivery().SendMessage(SendReq("m1", "hi"));
  TurnsEnded(1);
  std::vector<scripted::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(requests[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << requests[0].body;
  EXPECT_THAT(body["system"].dump(), HasSubstr(instructions_));
  for (const scripted::Message& m : requests[0].messages) {
    EXPECT_EQ(m.Text().find("Plumtree-7"), std::string::npos) << "not the person's words";
  }
}

TEST_F(ClaudeSessionTest, ToolPermissionAnsweredAllowThenDeny) {
  struct Case {
    const char* choice;
    bool ran;
    model::RequestState state;
  };
  const std::vector<Case> cases = {{"allow", true, model::RequestState::kAnswered},
                                   {"deny", false, model::RequestState::kAnswered}};
  StartReady();
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    const std::string file = std::string("ran-") + c.choice + ".txt";
    server_.Add(
        scripted::ToolUse("Bash", R"({"command":"echo quav > )" + file + R"("})", "Finished."));
    svc_->delivery().SendMessage(SendReq(std::string("m-") + c.choice, "write the file"));
    const model::Request asked = OpenRequest();
    EXPECT_EQ(asked.Kind, "permission");
    EXPECT_THAT(asked.Text, HasSubstr("Bash: echo quav > " + file));
    EXPECT_THAT(asked.Choices, ::testing::ElementsAre("allow", "deny"));

    svc_->requests().RespondRequest(Answer(std::string("a-") + c.choice, asked.ID, c.choice));
    TurnsEnded(++turn);
    EXPECT_EQ(fs::exists(work_ + "/" + file), c.ran);
    for (const model::Request& q : Requests()) {
      if (q.ID == asked.ID) {
        EXPECT_EQ(q.State, c.state);
      }
    }
    // This turn's tool result (the last one the model was sent) went back, an error when denied.
    std::vector<scripted::Request> requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    std::optional<scripted::Block> result;
    for (const scripted::Message& m : requests.back().messages) {
      for (const scripted::Block& b : m.blocks) {
        if (b.type == "tool_result") result = b;
      }
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->is_error, !c.ran) << result->text;
    EXPECT_EQ(AgentMessages().back().Text, "Finished.");
  }
}

TEST_F(ClaudeSessionTest, InterruptEndsTheRunningTurn) {
  server_.Add(scripted::Held(scripted::Text("too late", 1)));
  server_.Add(scripted::Text("Next answer.", 2));
  InterruptWhileHeldThenGoOn(server_);
}

TEST_F(ClaudeSessionTest, ResumeInANewRunCarriesTheEarlierTurns) {
  server_.Add(scripted::Text("Noted: 42.", 2));
  server_.Add(scripted::Text("It was 42.", 2));
  ASSERT_NO_FATAL_FAILURE(RememberThenResume());
  std::vector<scripted::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> said = requests[1].Said();
  ASSERT_GE(said.size(), 3u);
  EXPECT_THAT(said[said.size() - 3], HasSubstr("remember the number 42"));
  EXPECT_EQ(said[said.size() - 2], "assistant: Noted: 42.");
  EXPECT_THAT(said.back(), HasSubstr("which number was it?"));
}

}  // namespace
}  // namespace quav::session::service
