// Whole sessions on the ACP adapters dsh and kimi: the session service with a real store and the
// pipes launcher starts the fake agent program through the adapter, the fake plays dsh's or
// Kimi's side of the protocol from the test's script, and what the person's turns, answers,
// interrupts and resumed conversations did is read back from the store and from the fake's log
// of what it received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/module/session/harness/dsh/dsh.h"
#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/testing/acp_fake_testing.h"
#include "app/module/session/harness/kimi/kimi.h"
#include "app/module/session/service/program_session_testing.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/path.h"

namespace quav::session::service {
namespace {

using harness::acpclient::testing::FakeAgent;
using nlohmann::json;
using ::testing::ElementsAre;

// The fake agent's side of one adapter.
struct Agent {
  std::string name;               // the adapter's, and the harness's
  std::string session;            // the session id the fake's session/new names
  std::vector<std::string> args;  // what the adapter starts the program with
  json gone;                      // the error of a resume of a session the agent no longer has
};

std::string PrintName(const ::testing::TestParamInfo<Agent>& info) { return info.param.name; }
void PrintTo(const Agent& a, std::ostream* os) { *os << a.name; }

const Agent kDsh{
    "dsh",
    "dsh-s1",
    {"--profile", "acp"},
    json{{"code", -32603}, {"message", "Internal error: session dsh-s1 is not resumable"}}};
const Agent kKimi{"kimi",
                  "kimi-s1",
                  {"acp"},
                  json{{"code", -32602},
                       {"message", "Invalid params"},
                       {"data", {{"details", "Unknown sessionId: kimi-s1"}}}}};

// ---- the script's lines ----

std::string Send(const json& message) { return "send " + message.dump() + "\n"; }

std::string Update(const std::string& session, const json& update) {
  return Send(json{{"jsonrpc", "2.0"},
                   {"method", "session/update"},
                   {"params", {{"sessionId", session}, {"update", update}}}});
}

std::string Chunk(const std::string& session, const std::string& text) {
  return Update(session, {{"sessionUpdate", "agent_message_chunk"},
                          {"messageId", "a1"},
                          {"content", {{"type", "text"}, {"text", text}}}});
}

// The reply to the request kept as $<name>; `result` is a JSON text.
std::string Reply(const std::string& name, const std::string& result) {
  return "reply {\"id\":$" + name + ",\"jsonrpc\":\"2.0\",\"result\":" + result + "}\n";
}

// The error reply to the request kept as $<name>.
std::string ErrorReply(const std::string& name, const json& error) {
  return "reply {\"error\":" + error.dump() + ",\"id\":$" + name + ",\"jsonrpc\":\"2.0\"}\n";
}

std::string Initialize() { return "expect initialize\n" + Reply("id", R"({"protocolVersion":1})"); }

std::string NewSession(const std::string& session) {
  return "expect session/new\n" + Reply("id", json{{"sessionId", session}}.dump());
}

// A command call "Shell" of the agent and its ask for permission, the request id `ask`.
std::string ShellAsk(const std::string& session, const std::string& call, const std::string& ask,
                     const std::string& command) {
  const json raw = {{"command", command}};
  return Update(session, {{"sessionUpdate", "tool_call"},
                          {"toolCallId", call},
                          {"title", "Shell"},
                          {"status", "pending"},
                          {"rawInput", raw}}) +
         Send(json{
             {"jsonrpc", "2.0"},
             {"id", ask},
             {"method", "session/request_permission"},
             {"params",
              {{"sessionId", session},
               {"toolCall", {{"toolCallId", call}, {"title", "Shell"}, {"rawInput", raw}}},
               {"options",
                {{{"optionId", "allow-once"}, {"kind", "allow_once"}, {"name", "Allow"}},
                 {{"optionId", "reject-once"}, {"kind", "reject_once"}, {"name", "Reject"}}}}}}});
}

// A turn answered "text" in one chunk.
std::string Answered(const std::string& session, const std::string& text) {
  return "expect session/prompt as p\n" + Chunk(session, text) +
         Reply("p", R"({"stopReason":"end_turn"})");
}

// ---- the fixture ----

class AcpSession : public ProgramSessionTest {
 protected:
  // The service on the fake agent playing `agent`'s program. Kimi's run follows Kimi's event log
  // of the session in a home of the test's own, timed by a clock the test moves.
  void Play(const Agent& agent) {
    agent_ = agent;
    harness::StringMap env = {{"HOME", home_}};
    for (const std::string& e : fake_.Env()) {
      const size_t eq = e.find('=');
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    std::shared_ptr<harness::Adapter> adapter;
    if (agent.name == "dsh") {
      auto dsh = std::make_shared<harness::dsh::Adapter>();
      dsh->PatchDir = home_ + "/dsh-patch";
      adapter = dsh;
    } else {
      auto kimi = std::make_shared<harness::kimi::Adapter>();
      kimi->Now = &kimi_clock_;
      kimi->Poll = kPoll;
      adapter = kimi;
      env["KIMI_CODE_HOME"] = home_ + "/.kimi-code";
      // Kimi keeps the log of the session from its start.
      base::MakeDirs(base::DirPath(WirePath()));
      std::ofstream(WirePath()).flush();
    }
    Serve(agent.name, harness::acpclient::testing::FakeAgentPath(), env, adapter);
  }

  // The fake plays this script from its next start.
  void Script(const std::string& steps) { std::ofstream(fake_.ScriptPath()) << steps; }

  std::string Handshake() const { return Initialize() + NewSession(agent_.session); }

  // The messages the fake received with this method, in order.
  std::vector<json> Received(const std::string& method) const {
    std::vector<json> out;
    for (const json& j : fake_.ReceivedJSON()) {
      if (j.is_object() && j.value("method", "") == method) out.push_back(j);
    }
    return out;
  }
  // The fake's reply-side log entry for the agent's request `id`: what quav answered it.
  std::optional<json> AnswerTo(const json& id) const {
    for (const json& j : fake_.ReceivedJSON()) {
      if (j.is_object() && !j.contains("method") && j.value("id", json()) == id) return j;
    }
    return std::nullopt;
  }
  // The texts of the last prompt the fake received.
  std::vector<std::string> LastPromptTexts() const {
    std::vector<json> prompts = Received("session/prompt");
    std::vector<std::string> out;
    if (prompts.empty()) return out;
    for (const json& b : prompts.back()["params"]["prompt"]) out.push_back(b.value("text", ""));
    return out;
  }

  // Waits until an agent message of the session has this text and finality.
  void Said(const std::string& text, bool final) {
    Until(
        [&] {
          for (const model::Message& m : AgentMessages()) {
            if (m.Text == text && m.Final == final) return true;
          }
          return false;
        },
        "the agent's message " + text);
  }

  // The session has one turn, completed, and its one agent message is `text`, final.
  void ExpectOneTurnSaid(const std::string& text) {
    std::vector<model::Turn> turns = Turns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].State, model::TurnState::kEnded);
    EXPECT_EQ(turns[0].EndReason, model::EndReason::kCompleted);
    std::vector<model::Message> said = AgentMessages();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].Text, text);
    EXPECT_TRUE(said[0].Final);
    EXPECT_EQ(said[0].TurnID, turns[0].ID);
  }

  // Kimi's event log of the session (under the home the run is given).
  std::string WirePath() const {
    return home_ + "/.kimi-code/sessions/wd-1/" + kKimi.session + "/agents/main/wire.jsonl";
  }
  void AppendWire(const json& line) {
    std::ofstream(WirePath(), std::ios::app) << line.dump() << '\n';
  }

  // The first run: one turn that tells a number, then the run is shut down. Gives the session's
  // conversation.
  std::string RememberThenShutDown() {
    Script(Handshake() + Answered(agent_.session, "Noted: 42."));
    const std::string first = StartReady("c1");
    svc_->delivery().SendMessage(SendReq("m1", "remember the number 42"));
    TurnsEnded(1);
    const std::string conversation = Conversation();
    EXPECT_EQ(ShutDown("s1", first).State, model::RuntimeState::kExited);
    return conversation;
  }

  static constexpr base::Duration kPoll = 500 * base::kMillisecond;

  Agent agent_;
  FakeAgent fake_{""};
  base::FakeTime kimi_clock_{base::RealTime().Now()};
};

class AcpSessionTest : public AcpSession, public ::testing::WithParamInterface<Agent> {
 protected:
  void SetUp() override {
    AcpSession::SetUp();
    Play(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Adapters, AcpSessionTest, ::testing::Values(kDsh, kKimi), PrintName);

TEST_P(AcpSessionTest, TurnWithAStreamedAnswer) {
  const std::string go = fake_.Dir() + "/go";
  Script(Handshake() + "expect session/prompt as p\n" + Chunk(agent_.session, "Hello ") +
         "wait-file " + go + "\n" + Chunk(agent_.session, "there!") +
         Reply("p", R"({"stopReason":"end_turn"})"));
  StartReady();
  // The agent's session was opened in the session's folder.
  std::vector<json> opened = Received("session/new");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["params"], (json{{"cwd", work_}, {"mcpServers", json::array()}}));
  EXPECT_EQ(Conversation(), agent_.session);
  EXPECT_EQ(fake_.Argv(), agent_.args);

  svc_->delivery().SendMessage(SendReq("m1", "hi"));
  // The first chunk reaches the conversation while the turn still runs.
  Said("Hello ", false);
  EXPECT_EQ(Ended(), 0);
  std::ofstream(go).flush();
  TurnsEnded(1);

  ExpectOneTurnSaid("Hello there!");
  EXPECT_THAT(LastPromptTexts(), ElementsAre("hi"));
  EXPECT_EQ(Received("session/prompt").at(0)["params"]["sessionId"], agent_.session);
}

TEST_P(AcpSessionTest, PermissionAnsweredAllowThenDeny) {
  struct Case {
    const char* choice;
    const char* option;  // the agent's option that answer selects
    const char* status;  // how the agent then reports the call
  };
  const std::vector<Case> cases = {{"allow", "allow-once", "completed"},
                                   {"deny", "reject-once", "failed"}};
  const std::string& s = agent_.session;
  std::string script = Handshake();
  for (const Case& c : cases) {
    const std::string call = std::string("call-") + c.choice;
    script += "expect session/prompt as p\n";
    script += ShellAsk(s, call, std::string("perm-") + c.choice,
                       std::string("echo quav > ran-") + c.choice + ".txt");
    script += std::string("wait-reply \"perm-") + c.choice + "\"\n";
    script += Update(
        s, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", call}, {"status", c.status}});
    script += Chunk(s, "Finished.");
    script += Reply("p", R"({"stopReason":"end_turn"})");
  }
  Script(script);
  StartReady();

  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    svc_->delivery().SendMessage(SendReq(std::string("m-") + c.choice, "write the file"));
    const model::Request asked = OpenRequest();
    EXPECT_EQ(asked.Kind, "permission");
    EXPECT_EQ(asked.Text, std::string("Shell: echo quav > ran-") + c.choice + ".txt");
    EXPECT_THAT(asked.Choices, ElementsAre("allow", "deny"));
    // Held for the person: the agent has no answer yet.
    EXPECT_FALSE(AnswerTo(std::string("perm-") + c.choice).has_value());

    svc_->requests().RespondRequest(Answer(std::string("a-") + c.choice, asked.ID, c.choice));
    TurnsEnded(++turn);
    for (const model::Request& q : Requests()) {
      if (q.ID == asked.ID) {
        EXPECT_EQ(q.State, model::RequestState::kAnswered);
      }
    }
    std::optional<json> answered = AnswerTo(std::string("perm-") + c.choice);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ((*answered)["result"],
              (json{{"outcome", {{"optionId", c.option}, {"outcome", "selected"}}}}));
    EXPECT_EQ(Turns().back().State, model::TurnState::kEnded);
    EXPECT_EQ(AgentMessages().back().Text, "Finished.");
  }
}

TEST_P(AcpSessionTest, InterruptCancelsTheTurnOnce) {
  const std::string& s = agent_.session;
  Script(Handshake() + "expect session/prompt as p\n" + Chunk(s, "Working") +
         "expect session/cancel\n" + Reply("p", R"({"stopReason":"cancelled"})") +
         Answered(s, "Next answer."));
  StartReady();
  svc_->delivery().SendMessage(SendReq("m1", "take your time"));
  // The agent is at the turn: it said something of it.
  Said("Working", false);
  svc_->delivery().Interrupt(api::InterruptSessionRequest{kSession});
  TurnsEnded(1);
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].State, model::TurnState::kFailed);
  EXPECT_EQ(turns[0].EndReason, model::EndReason::kStopped);

  // The run stays and takes the next message.
  svc_->delivery().SendMessage(SendReq("m2", "and now?"));
  TurnsEnded(2);
  EXPECT_EQ(AgentMessages().back().Text, "Next answer.");
  std::vector<json> cancels = Received("session/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"], (json{{"sessionId", s}}));
  EXPECT_FALSE(cancels[0].contains("id"));  // a notification
}

TEST_P(AcpSessionTest, InterruptWithAPermissionHeldCancelsTheAsk) {
  const std::string& s = agent_.session;
  Script(Handshake() + "expect session/prompt as p\n" +
         ShellAsk(s, "call-1", "perm-1", "rm -r build") + "expect session/cancel\n" +
         "wait-reply \"perm-1\"\n" + Reply("p", R"({"stopReason":"cancelled"})"));
  StartReady();
  svc_->delivery().SendMessage(SendReq("m1", "clean up"));
  const model::Request asked = OpenRequest();
  svc_->delivery().Interrupt(api::InterruptSessionRequest{kSession});
  TurnsEnded(1);
  EXPECT_EQ(Turns().at(0).EndReason, model::EndReason::kStopped);
  // The agent was told the ask is off, and the person's request went with the turn.
  std::optional<json> answered = AnswerTo("perm-1");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ((*answered)["result"], json::parse(harness::acp::kCancelledOutcome));
  for (const model::Request& q : Requests()) {
    if (q.ID == asked.ID) {
      EXPECT_NE(q.State, model::RequestState::kOpen);
    }
  }
  EXPECT_EQ(Received("session/cancel").size(), 1u);
}

TEST_P(AcpSessionTest, TheProgramLeavingMidTurnFailsTheTurn) {
  Script(Handshake() + "expect session/prompt as p\n" + Chunk(agent_.session, "Half an ans") +
         "exit 1\n");
  const std::string runtime = StartReady();
  svc_->delivery().SendMessage(SendReq("m1", "hi"));
  TurnsEnded(1);
  std::vector<model::Turn> turns = Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].State, model::TurnState::kFailed);
  // What the agent said before it left stays in the conversation.
  std::vector<model::Message> said = AgentMessages();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].Text, "Half an ans");
  const model::Runtime rt = Await(runtime, [](const model::Runtime& r) { return !r.Live(); });
  EXPECT_EQ(rt.State, model::RuntimeState::kExited);
  EXPECT_EQ(rt.ExitCode.value_or(0), 1);
}

TEST_P(AcpSessionTest, ResumeInANewRunContinuesTheSession) {
  const std::string conversation = RememberThenShutDown();
  ASSERT_EQ(conversation, agent_.session);

  Script(Initialize() + "expect session/resume\n" +
         Reply("id", json{{"sessionId", agent_.session}}.dump()) +
         Answered(agent_.session, "It was 42."));
  ASSERT_FALSE(StartResumed("c2").empty());
  svc_->delivery().SendMessage(SendReq("m2", "which number was it?"));
  TurnsEnded(2);
  EXPECT_EQ(Conversation(), conversation);
  EXPECT_EQ(AgentMessages().back().Text, "It was 42.");
  std::vector<json> resumed = Received("session/resume");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["params"],
            (json{{"cwd", work_}, {"mcpServers", json::array()}, {"sessionId", conversation}}));
  EXPECT_EQ(Received("session/new").size(), 1u);  // the first run's only
  EXPECT_FALSE(Note(Messages(), "context-lost").has_value());
  EXPECT_EQ(Received("session/prompt").back()["params"]["sessionId"], conversation);
}

TEST_P(AcpSessionTest, ResumeOfASessionTheAgentNoLongerHasStartsANewOne) {
  const std::string conversation = RememberThenShutDown();
  const std::string fresh = agent_.session + "-new";
  Script(Initialize() + "expect session/resume\n" + ErrorReply("id", agent_.gone) +
         NewSession(fresh) + Answered(fresh, "A new start."));
  ASSERT_FALSE(StartResumed("c2").empty());
  EXPECT_EQ(Conversation(), fresh);
  // The person is told the agent no longer sees the earlier turns.
  EXPECT_TRUE(Note(Messages(), "context-lost").has_value());

  svc_->delivery().SendMessage(SendReq("m2", "which number was it?"));
  TurnsEnded(2);
  EXPECT_EQ(AgentMessages().back().Text, "A new start.");
  ASSERT_EQ(Received("session/resume").size(), 1u);
  EXPECT_EQ(Received("session/resume")[0]["params"]["sessionId"], conversation);
  std::vector<json> opened = Received("session/new");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1]["params"], (json{{"cwd", work_}, {"mcpServers", json::array()}}));
  EXPECT_EQ(Received("session/prompt").back()["params"]["sessionId"], fresh);
}

// Kimi answers a prompt it runs past its protocol with an empty end_turn; its event log tells
// what the turn said and how it ended.
class KimiLogTest : public AcpSession {
 protected:
  void SetUp() override {
    AcpSession::SetUp();
    Play(kKimi);
  }
};

TEST_F(KimiLogTest, APromptAnsweredEmptyEndsFromKimisLog) {
  Script(Handshake() + "expect session/prompt as p\n" + Reply("p", R"({"stopReason":"end_turn"})"));
  StartReady();
  // The follower of the log waits for its next poll.
  kimi_clock_.AwaitSleepers(1);
  const int idle = kimi_clock_.Sleepers();

  svc_->delivery().SendMessage(SendReq("m1", "hi"));
  // The empty reply was taken: the turn waits for the log (a timer of its wait besides the
  // follower), and nothing is read of the log until the clock moves.
  kimi_clock_.AwaitSleepers(idle + 1);
  EXPECT_EQ(Ended(), 0);
  std::vector<std::string> texts = LastPromptTexts();
  ASSERT_FALSE(texts.empty());
  json input = json::array();
  for (const std::string& t : texts) input.push_back({{"type", "text"}, {"text", t}});
  AppendWire(
      {{"type", "turn.prompt"}, {"turnId", 1}, {"origin", {{"kind", "user"}}}, {"input", input}});
  AppendWire({{"type", "agent.turn.started"}, {"turnId", 1}});
  AppendWire(
      json::parse(R"({"type":"agent.message.appended","message":{"message":)"
                  R"({"role":"assistant","content":[{"type":"text","text":"From the log."}]}}})"));
  AppendWire({{"type", "agent.turn.ended"}, {"turnId", 1}});
  AppendWire({{"type", "turn.ended"}, {"turnId", 1}, {"reason", "done"}});
  kimi_clock_.Advance(kPoll);
  TurnsEnded(1);

  ExpectOneTurnSaid("From the log.");
}

}  // namespace
}  // namespace quav::session::service
