// The ACP transport against a real process: the fake agent plays each test's script on its
// standard input and output, and its log shows what the transport sent.
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/fixture/peer_channel.h"
#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/testing/acp_fake_testing.h"
#include "app/module/session/harness/internal/acpclient/testing/test_client.h"
#include "gtest/gtest.h"

namespace quav::session::harness::acpclient::testing {
namespace {

// Tests the transport end to end by scripting a separate process and looking at both sides of the
// line. What the transport made of the agent's messages is read from the run's notices, replies
// and observations, and what it sent from the agent's log and exit status. Three of the tests go
// through a fixture that puts this handshake before their own steps; the last has the agent leave
// during it. The text ends in a line feed, so a test's first step starts its own line, and the
// blank lines around the raw strings are passed over by the agent.
constexpr const char* kHandshake = R"(
expect initialize
reply {"id":$id,"jsonrpc":"2.0","result":{"protocolVersion":1}}
expect session/new
reply {"id":$id,"jsonrpc":"2.0","result":{"sessionId":"s-1"}}
)";

// A run on the fake agent, through its handshake.
struct Played {
  // The process starts here, but the run does not until Start(), so a test can still set hooks
  // such as onServe in between. The arguments are only there to be logged: the script's path comes
  // from the environment, which the agent prefers to its first argument.
  explicit Played(const std::string& script) : agent(std::string(kHandshake) + script) {
    run = std::make_unique<TestClient>(agent.Start({"--profile", "p", "acp"}));
    obs = run->Observations();
  }
  void Start() {
    run->onBegin = [](TestClient& r, const base::Context& ctx) { r.Handshake(ctx, "/work"); };
    run->Start();
    // A failed ASSERT leaves only this function, and the test that called it goes on.
    ASSERT_TRUE(run->WaitFor([&] { return !run->session.empty(); })) << agent.StandardError();
  }
  // A prompt with its turn, and its reply.
  Reply Prompt(const std::string& text) {
    // The session is the one the scripted handshake hands out, and "t1" is the turn a test finds
    // again in promptReplies.
    auto [id, slot] = run->request({}, "session/prompt",
                                   Json{{"prompt", PromptBlocks(text)}, {"sessionId", "s-1"}},
                                   std::make_shared<TestTurn>("t1"));
    Reply r;
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(run->awaitReply(base::Context().WithTimeout(fixture::kWait), slot, &r))
        << agent.StandardError();
    return r;
  }
  // Closes the run, then lets the agent leave; its exit status.
  int End() {
    // A 0 also says that the script was played to its end: the agent leaves with 3 on an
    // unexpected method and with 4 when its input ends at a step that still waits for a message.
    run->Close();
    return agent.Leave();
  }

  // Declared before the run, so that the process's channel and folder are destroyed after it.
  FakeAgent agent;
  std::unique_ptr<TestClient> run;
  Receiver<Observation> obs;
};

TEST(FakeAgentTest, Handshake) {
  Played p("");
  p.Start();
  EXPECT_EQ(p.End(), 0) << p.agent.StandardError();
  // Read once the agent has left: it logs its input until that ends, so nothing can be added to
  // the log any more.
  std::vector<std::string> got = p.agent.Received();
  ASSERT_EQ(got.size(), 2u);
  // Compared as text, so the order of the keys and the ids counting from 1 are checked as well.
  EXPECT_EQ(got[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":)"
            R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
            R"("protocolVersion":1}})");
  EXPECT_EQ(got[1], R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/work",)"
                    R"("mcpServers":[]}})");
  EXPECT_EQ(p.agent.Argv(), (std::vector<std::string>{"--profile", "p", "acp"}));
}

// The line that is not JSON stands between two chunks to show that reading goes on after it: "Hel"
// and "lo" still join to "Hello", and the bad line is kept in unread.
TEST(FakeAgentTest, APromptAnsweredInChunks) {
  Played p(R"(
expect session/prompt as prompt
send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Hel"}}}}
send not json at all
send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"lo"}}}}
reply {"id":$prompt,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}}
)");
  p.Start();
  Reply r = p.Prompt("say hello");
  EXPECT_FALSE(r.error());
  EXPECT_EQ(rpcjson::Text(r.result, "stopReason"), "end_turn");
  {
    // The reply came after the chunks on the line, so they were all read before it.
    std::lock_guard lock(p.run->mu);
    std::string text;
    for (const Message& m : p.run->notices) {
      std::optional<SessionUpdate> u = ReadSessionUpdate(m.params);
      ASSERT_TRUE(u);
      text += acp::ContentText(u->update.content);
    }
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(p.run->unread, (std::vector<std::string>{"not json at all"}));
    ASSERT_EQ(p.run->promptReplies.size(), 1u);
    EXPECT_EQ(p.run->promptReplies[0].turn, "t1");
  }
  EXPECT_EQ(p.End(), 0) << p.agent.StandardError();
  // Index 2 is the prompt, after initialize and session/new.
  nlohmann::json prompt = p.agent.ReceivedJSON().at(2);
  EXPECT_EQ(prompt["params"],
            (nlohmann::json{{"prompt", {{{"text", "say hello"}, {"type", "text"}}}},
                            {"sessionId", "s-1"}}));
}

// The agent asks twice, once with a text id and once with a number. It sends back what it got
// through $result and $error, so the notices show the host's answers as the agent read them.
TEST(FakeAgentTest, TheAgentsRequests) {
  Played p(R"(
expect session/prompt as prompt
send {"jsonrpc":"2.0","id":"perm-1","method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"toolCallId":"c1","title":"Run ls","rawInput":{"command":"ls"}},"options":[{"optionId":"allow-once","kind":"allow_once"},{"optionId":"reject-once","kind":"reject_once"}]}}
wait-reply "perm-1"
send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"answer","answer":$result}}}
send {"jsonrpc":"2.0","id":41,"method":"fs/read_text_file","params":{"sessionId":"s-1","path":"/etc/passwd"}}
wait-reply 41
send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"refusal","error":$error}}}
reply {"id":$prompt,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}}
)");
  p.run->onServe = [](TestClient& r, const base::Context& ctx, const Message& m) {
    if (m.method != "session/request_permission") {
      r.refuse(ctx, m);
      return;
    }
    // A failed ASSERT here leaves only the hook: the request stays unanswered and the agent goes
    // on waiting for its reply.
    const Json* options = rpcjson::List(m.params, "options");
    ASSERT_TRUE(options);
    r.answer(
        ctx, m.id,
        Json{{"outcome",
              {{"optionId", rpcjson::Text(options->at(0), "optionId")}, {"outcome", "selected"}}}});
  };
  p.Start();
  EXPECT_EQ(rpcjson::Text(p.Prompt("run ls").result, "stopReason"), "end_turn");
  Observation o = fixture::Next(p.obs);
  EXPECT_EQ(o.Kind, KindWarning);
  EXPECT_EQ(o.Text, "dsh asked for fs/read_text_file, which quav does not handle; it was refused.");
  {
    std::lock_guard lock(p.run->mu);
    ASSERT_EQ(p.run->notices.size(), 2u);
    EXPECT_EQ(ReadSessionUpdate(p.run->notices[0].params)->update.raw["answer"],
              (Json{{"outcome", {{"optionId", "allow-once"}, {"outcome", "selected"}}}}));
    // -32601 is JSON-RPC's code for a method not found.
    EXPECT_EQ(ReadSessionUpdate(p.run->notices[1].params)->update.raw["error"],
              (Json{{"code", -32601}, {"message", "quav does not handle fs/read_text_file"}}));
  }
  EXPECT_EQ(p.End(), 0) << p.agent.StandardError();
  std::vector<std::string> got = p.agent.Received();
  // The two handshake requests, the prompt, the permission's answer and the refusal; the answer,
  // at index 3, must carry its id as the same JSON text.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3],
            R"({"id":"perm-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"allow-once",)"
            R"("outcome":"selected"}}})");
}

TEST(FakeAgentTest, TheAgentLeavingBeforeItsHandshake) {
  // Without the fixture, whose script would answer initialize. Here the agent reads that request
  // and leaves without a reply.
  FakeAgent agent("expect initialize\nexit 1\n");
  auto run = std::make_unique<TestClient>(agent.Start());
  auto obs = run->Observations();
  run->onBegin = [](TestClient& r, const base::Context& ctx) { r.Handshake(ctx, "/work"); };
  run->Start();
  Observation o = fixture::Next(obs);
  EXPECT_EQ(o.Kind, KindRuntimeFailed);
  EXPECT_EQ(o.Error, "dsh: dsh ended before its handshake");
  // Wait rather than Leave, as the agent goes by itself. Status 1 comes from the exit step, so
  // initialize did arrive first; another method would have given 3.
  EXPECT_EQ(agent.Wait(), 1);
  ASSERT_TRUE(run->reading.Wait(base::Context().WithTimeout(fixture::kWait)));
  run->finish();
  EXPECT_FALSE(obs.Recv(base::Context().WithTimeout(fixture::kWait)));  // the stream ends there
  run->Close();
}

}  // namespace
}  // namespace quav::session::harness::acpclient::testing
