// Whole sessions on the agent program `claude` itself: the session service with a real store and
// the pipes launcher starts the program through the claude adapter, against the scripted model
// server; the person's turns, answers, interrupts and a resumed conversation are read back from
// the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/harness/claude/claude.h"
#include "app/module/session/harness/claude/testing/model_server.h"
#include "app/module/session/service/service_testing.h"
#include "base/file.h"

namespace quav::session::service {
namespace {

namespace fs = std::filesystem;
namespace scripted = harness::claude::testing;
using ::testing::HasSubstr;

// One configured harness, "claude", run by the claude adapter with the real program.
class ClaudeHarness : public harness::Table {
 public:
  explicit ClaudeHarness(harness::StringMap env) : env_(std::move(env)) {}
  std::string Default() override { return "claude"; }
  std::vector<harness::Info> List(const base::Context&) override {
    harness::Info i;
    i.Name = "claude";
    i.Adapter = "claude";
    i.Program = QUAV_CLAUDE_PROGRAM;
    i.Env = env_;
    i.Available = true;
    return {i};
  }

 private:
  harness::StringMap env_;
};

class ClaudeSessionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (std::string(QUAV_CLAUDE_PROGRAM).empty()) {
      GTEST_FAIL() << "the program claude is not installed: run scripts/install-deps, then "
                      "configure again";
    }
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    base::MakeDirs(home_);
    base::MakeDirs(work_);
    // The program's own files go to the test's home; the model is the scripted server.
    harness::StringMap env = {{"HOME", home_},
                              {"ANTHROPIC_BASE_URL", server_.Url()},
                              {"ANTHROPIC_API_KEY", "sk-test-123"}};
    table_claude_ = std::make_unique<ClaudeHarness>(env);

    launcher::pipes::Options o;
    launcher::pipes::Harness h;
    h.Command = {QUAV_CLAUDE_PROGRAM};
    h.Env = {env.begin(), env.end()};
    o.Harnesses["claude"] = h;
    launcher_ = std::make_unique<launcher::pipes::Launcher>(std::move(o));

    auto adapter = std::make_shared<harness::claude::Adapter>();
    adapter->HandshakeWait = 60 * base::kSecond;  // the program's first start may be slow
    adapters_.Register("claude", adapter);

    Options opts = Opts();
    opts.Harnesses = table_claude_.get();
    svc_ = Service::New(st_.get(), std::move(opts));
    AddSession(kSession, model::State::kActive, "claude", work_);
  }

  std::vector<model::Message> AgentMessages() {
    std::vector<model::Message> out;
    for (const model::Message& m : Messages()) {
      if (m.Author == model::Author::kAgent) out.push_back(m);
    }
    return out;
  }

  std::vector<model::Request> Requests() {
    std::vector<model::Request> out;
    st_->Read(
        [&](store::Tx& tx) { out = dal::Requests(tx, kSession, model::RequestState::kUnset); });
    return out;
  }

  // Waits (on status changes) until `n` turns have ended.
  void TurnsEnded(int n) {
    Until([&] { return Ended() >= n; }, std::to_string(n) + " turns ended");
  }

  api::RespondRequestRequest Answer(const std::string& command, const std::string& request,
                                    const std::string& choice) {
    api::RespondRequestRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = kSession;
    r.RequestID = request;
    r.Choice = choice;
    return r;
  }

  std::string home_, work_;
  scripted::ModelServer server_;
  std::unique_ptr<ClaudeHarness> table_claude_;
};

TEST_F(ClaudeSessionTest, TurnWithAStreamedReply) {
  server_.Add(scripted::Text("Hello there!", 3));
  StartReady();
  svc_->SendMessage(SendReq("m1", "hi"));
  TurnsEnded(1);

  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].State, model::TurnState::kEnded);
  std::vector<model::Message> said = AgentMessages();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].Text, "Hello there!");
  EXPECT_TRUE(said[0].Final);
  EXPECT_EQ(said[0].TurnID, turns[0].ID);

  std::vector<scripted::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  bool asked = false;
  for (const scripted::Message& m : requests[0].messages) {
    asked = asked || (m.role == "user" && m.Text().find("hi") != std::string::npos);
  }
  EXPECT_TRUE(asked);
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
    svc_->SendMessage(SendReq(std::string("m-") + c.choice, "write the file"));
    Until(
        [&] {
          for (const model::Request& q : Requests()) {
            if (q.State == model::RequestState::kOpen) return true;
          }
          return false;
        },
        "a permission request");
    model::Request asked;
    for (const model::Request& q : Requests()) {
      if (q.State == model::RequestState::kOpen) asked = q;
    }
    EXPECT_EQ(asked.Kind, "permission");
    EXPECT_THAT(asked.Text, HasSubstr("Bash: echo quav > " + file));
    EXPECT_THAT(asked.Choices, ::testing::ElementsAre("allow", "deny"));

    svc_->RespondRequest(Answer(std::string("a-") + c.choice, asked.ID, c.choice));
    TurnsEnded(++turn);
    EXPECT_EQ(fs::exists(work_ + "/" + file), c.ran);
    for (const model::Request& q : Requests()) {
      if (q.ID == asked.ID) EXPECT_EQ(q.State, c.state);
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
  StartReady();
  svc_->SendMessage(SendReq("m1", "take your time"));
  ASSERT_TRUE(server_.WaitHeld(base::Context().WithTimeout(60 * base::kSecond)));
  svc_->Interrupt(api::InterruptSessionRequest{kSession});
  TurnsEnded(1);
  server_.Release();
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].State, model::TurnState::kRunning);
  for (const model::Message& m : AgentMessages()) EXPECT_NE(m.Text, "too late");

  // The run stays and takes the next message.
  svc_->SendMessage(SendReq("m2", "and now?"));
  TurnsEnded(2);
  EXPECT_EQ(AgentMessages().back().Text, "Next answer.");
}

TEST_F(ClaudeSessionTest, ResumeInANewRunCarriesTheEarlierTurns) {
  server_.Add(scripted::Text("Noted: 42.", 2));
  server_.Add(scripted::Text("It was 42.", 2));
  const std::string first = StartReady("c1");
  svc_->SendMessage(SendReq("m1", "remember the number 42"));
  TurnsEnded(1);
  std::string conversation;
  st_->Read([&](store::Tx& tx) { conversation = dal::HarnessConversation(tx, kSession); });
  ASSERT_FALSE(conversation.empty());

  svc_->Shutdown(ShutdownReq("s1"));
  Await(first, [](const model::Runtime& rt) {
    return rt.State == model::RuntimeState::kExited || rt.State == model::RuntimeState::kFailed;
  });
  api::StartSessionRequest again = StartReq("c2");
  again.Resume = true;
  api::StartSessionResult r = svc_->Start(again);
  ASSERT_TRUE(r.Runtime);
  Await(r.Runtime->ID, [](const model::Runtime& rt) {
    return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
  });
  svc_->SendMessage(SendReq("m2", "which number was it?"));
  TurnsEnded(2);

  std::string now;
  st_->Read([&](store::Tx& tx) { now = dal::HarnessConversation(tx, kSession); });
  EXPECT_EQ(now, conversation);
  EXPECT_EQ(AgentMessages().back().Text, "It was 42.");
  std::vector<scripted::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> said;
  for (const scripted::Message& m : requests[1].messages) {
    if (m.role != "system" && !m.Text().empty()) said.push_back(m.role + ": " + m.Text());
  }
  ASSERT_GE(said.size(), 3u);
  EXPECT_THAT(said[said.size() - 3], HasSubstr("remember the number 42"));
  EXPECT_EQ(said[said.size() - 2], "assistant: Noted: 42.");
  EXPECT_THAT(said.back(), HasSubstr("which number was it?"));
}

}  // namespace
}  // namespace quav::session::service
