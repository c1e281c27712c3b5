// Whole sessions on the agent program `codex` itself: the session service with a real store and
// the pipes launcher starts the program through the codex adapter, against the scripted
// Responses server; the person's turns, answers, interrupts and a resumed conversation are read
// back from the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/codex/testing/responses_server.h"
#include "app/module/session/service/program_session_testing.h"
#include "base/file.h"

namespace quav::session::service {
namespace {

namespace fs = std::filesystem;
namespace scripted = harness::codex::testing;
using ::testing::HasSubstr;

// Whole sessions on the program, through the session service.
class CodexSessionTest : public ProgramSessionTest {
 protected:
  void SetUp() override {
    ProgramSessionTest::SetUp();
    ASSERT_TRUE(harness::fixture::Installed("codex", QUAV_CODEX_VERSION, QUAV_CODEX_PROGRAM));
    codex_home_ = home_ + "/.codex";
    base::MakeDirs(codex_home_);
    std::ofstream(codex_home_ + "/config.toml") << server_.Config();
    auto adapter = std::make_shared<harness::codex::Adapter>();
    adapter->Start = 60 * base::kSecond;  // the program's first start may be slow
    // The program's own files go to the test's home; the model is the scripted server. The
    // session's agent runs in mode "ask": the program asks before every command but a
    // read-only one.
    Serve("codex", QUAV_CODEX_PROGRAM,
          {{"HOME", home_}, {"CODEX_HOME", codex_home_}, {scripted::kKeyVariable, scripted::kKey}},
          adapter, [](Options& opts) {
            static port::testing::FakeSessionAgents asks;
            asks.modes = [](const std::string&) { return std::string("ask"); };
            opts.Agents = &asks;
          });
    st_->Commit([&](store::Tx& tx) {
      tx.Exec("UPDATE session_session SET agent_name = ? WHERE id = ?", "asker", kSession);
    });
  }

  std::string codex_home_;
  scripted::ResponsesServer server_;
};

TEST_F(CodexSessionTest, StartOpensAThreadAndShutdownEndsTheProgram) {
  const std::string runtime = StartReady();
  EXPECT_EQ(Runtime(runtime).Mode, "ask");
  EXPECT_EQ(Runtime(runtime).Error.value_or(""), "") << Log();
  const std::string conversation = Conversation();
  EXPECT_EQ(conversation.size(), 36u) << conversation;
  EXPECT_EQ(ShutDown("s1", runtime).State, model::RuntimeState::kExited);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CodexSessionTest, TurnWithAStreamedReply) {
  server_.Add(scripted::Text("Hello there!", 3));
  ASSERT_NO_FATAL_FAILURE(HiIsAnswered());
  std::vector<scripted::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Said(), ::testing::ElementsAre("user: hi"));
}

TEST_F(CodexSessionTest, CommandApprovalAnsweredAllowThenDeny) {
  struct Case {
    const char* choice;
    bool ran;
  };
  const std::vector<Case> cases = {{"allow", true}, {"deny", false}};
  StartReady();
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    const std::string file = std::string("ran-") + c.choice + ".txt";
    const std::string command = "echo quav > " + file;
    server_.Add(scripted::Command(command, "Finished."));
    svc_->delivery().SendMessage(SendReq(std::string("m-") + c.choice, "write the file"));
    const model::Request asked = OpenRequest();
    EXPECT_EQ(asked.Kind, "permission");
    EXPECT_THAT(asked.Text, HasSubstr("Run: "));
    EXPECT_THAT(asked.Text, HasSubstr(command));
    EXPECT_THAT(asked.Choices, ::testing::ElementsAre("allow", "deny", "deny_stop"));

    svc_->requests().RespondRequest(Answer(std::string("a-") + c.choice, asked.ID, c.choice));
    TurnsEnded(++turn);
    EXPECT_EQ(fs::exists(work_ + "/" + file), c.ran);
    for (const model::Request& q : Requests()) {
      if (q.ID == asked.ID) {
        EXPECT_EQ(q.State, model::RequestState::kAnswered);
      }
    }
    // This turn's command output (the last one the model was sent) went back, a refusal when
    // denied.
    std::vector<scripted::Request> requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    std::optional<scripted::Item> output;
    for (const scripted::Item& i : requests.back().input) {
      if (i.type == "function_call_output") output = i;
    }
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->output.find("rejected by user") != std::string::npos, !c.ran)
        << output->output;
    EXPECT_EQ(AgentMessages().back().Text, "Finished.");
  }
}

TEST_F(CodexSessionTest, InterruptEndsTheRunningTurn) {
  server_.Add(scripted::Held(scripted::Text("too late", 1)));
  server_.Add(scripted::Text("Next answer.", 2));
  InterruptWhileHeldThenGoOn(server_);
}

TEST_F(CodexSessionTest, ResumeInANewRunCarriesTheEarlierTurns) {
  server_.Add(scripted::Text("Noted: 42.", 2));
  server_.Add(scripted::Text("It was 42.", 2));
  ASSERT_NO_FATAL_FAILURE(RememberThenResume());
  std::vector<scripted::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].Said(),
              ::testing::ElementsAre("user: remember the number 42", "assistant: Noted: 42.",
                                     "user: which number was it?"));
}

}  // namespace
}  // namespace quav::session::service
