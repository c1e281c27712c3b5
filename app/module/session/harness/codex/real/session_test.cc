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
#include "app/module/session/service/service_testing.h"
#include "base/file.h"

namespace quav::session::service {
namespace {

namespace fs = std::filesystem;
namespace scripted = harness::codex::testing;
using ::testing::HasSubstr;

// One configured harness, "codex", run by the codex adapter with the real program.
class CodexHarness : public harness::Table {
 public:
  explicit CodexHarness(harness::StringMap env) : env_(std::move(env)) {}
  std::string Default() override { return "codex"; }
  std::vector<harness::Info> List(const base::Context&) override {
    harness::Info i;
    i.Name = "codex";
    i.Adapter = "codex";
    i.Program = QUAV_CODEX_PROGRAM;
    i.Env = env_;
    i.Available = true;
    return {i};
  }

 private:
  harness::StringMap env_;
};

// Whole sessions on the program, through the session service.
class CodexSessionTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (std::string(QUAV_CODEX_PROGRAM).empty()) {
      GTEST_FAIL() << "the program codex is not installed: run scripts/install-deps, then "
                      "configure again";
    }
    home_ = root_ + "/home";
    codex_home_ = home_ + "/.codex";
    work_ = root_ + "/work";
    base::MakeDirs(codex_home_);
    base::MakeDirs(work_);
    std::ofstream(codex_home_ + "/config.toml") << server_.Config();
    // The program's own files go to the test's home; the model is the scripted server.
    harness::StringMap env = {
        {"HOME", home_}, {"CODEX_HOME", codex_home_}, {scripted::kKeyVariable, scripted::kKey}};
    table_codex_ = std::make_unique<CodexHarness>(env);

    launcher::pipes::Options o;
    launcher::pipes::Harness h;
    h.Command = {QUAV_CODEX_PROGRAM};
    h.Env = {env.begin(), env.end()};
    o.Harnesses["codex"] = h;
    launcher_ = std::make_unique<launcher::pipes::Launcher>(std::move(o));

    auto adapter = std::make_shared<harness::codex::Adapter>();
    adapter->Start = 60 * base::kSecond;  // the program's first start may be slow
    adapters_.Register("codex", adapter);

    // The session's agent runs in mode "ask": the program asks before every command but a
    // read-only one.
    Options opts = Opts();
    opts.Harnesses = table_codex_.get();
    opts.Mode = [](const std::string&) { return std::string("ask"); };
    svc_ = Service::New(st_.get(), std::move(opts));
    AddSession(kSession, model::State::kActive, "codex", work_);
    st_->Commit([&](store::Tx& tx) {
      tx.Exec("UPDATE session_session SET agent_name = ? WHERE id = ?", "asker", kSession);
    });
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

  std::string home_, codex_home_, work_;
  scripted::ResponsesServer server_;
  std::unique_ptr<CodexHarness> table_codex_;
};

TEST_F(CodexSessionTest, StartOpensAThreadAndShutdownEndsTheProgram) {
  const std::string runtime = StartReady();
  EXPECT_EQ(Runtime(runtime).Mode, "ask");
  EXPECT_EQ(Runtime(runtime).Error.value_or(""), "") << Log();
  std::string conversation;
  st_->Read([&](store::Tx& tx) { conversation = dal::HarnessConversation(tx, kSession); });
  EXPECT_EQ(conversation.size(), 36u) << conversation;
  svc_->Shutdown(ShutdownReq("s1"));
  model::Runtime rt = Await(runtime, [](const model::Runtime& rt) {
    return rt.State == model::RuntimeState::kExited || rt.State == model::RuntimeState::kFailed;
  });
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(CodexSessionTest, TurnWithAStreamedReply) {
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
    EXPECT_THAT(asked.Text, HasSubstr("Run: "));
    EXPECT_THAT(asked.Text, HasSubstr(command));
    EXPECT_THAT(asked.Choices, ::testing::ElementsAre("allow", "deny", "deny_stop"));

    svc_->RespondRequest(Answer(std::string("a-") + c.choice, asked.ID, c.choice));
    TurnsEnded(++turn);
    EXPECT_EQ(fs::exists(work_ + "/" + file), c.ran);
    for (const model::Request& q : Requests()) {
      if (q.ID == asked.ID) EXPECT_EQ(q.State, model::RequestState::kAnswered);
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
  StartReady();
  svc_->SendMessage(SendReq("m1", "take your time"));
  // The program confirms the turn before it asks the model, so the turn can be stopped now.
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

TEST_F(CodexSessionTest, ResumeInANewRunCarriesTheEarlierTurns) {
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
  EXPECT_THAT(requests[1].Said(),
              ::testing::ElementsAre("user: remember the number 42", "assistant: Noted: 42.",
                                     "user: which number was it?"));
}

}  // namespace
}  // namespace quav::session::service
