// `quav mcp` through the program itself: its wire by raw lines and by the reference SDK's client,
// against a scripted host; the way it reaches a host inside and outside a session; and the
// session profile's tools against a running `quav serve` with echo sessions, behind a scripted
// host that passes every request on and logs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/cmd/quav/entry.h"
#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/cmd/quav/testdata/mcp_process_testing.h"
#include "app/pkg/client/client.h"
#include "app/pkg/client/testing/scripted_host.h"
#include "app/ui/mcp/danger.h"
#include "app/ui/mcp/mcp_testing.h"
#include "app/ui/mcp/serve_testing.h"
#include "app/ui/mcp/tool.h"
#include "base/duration.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"
#include "server/api/model/skill.h"

namespace quav::cmd {
namespace {

using client::testing::Canned;
using client::testing::Logged;
using client::testing::ScriptedHost;
using nlohmann::json;
using testing::Content;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EnvWith;
using ::testing::HasSubstr;
using testing::Piped;
using testing::SdkExchange;
using ::testing::StartsWith;

// The longest wait for a change on the host's side; each wait ends as soon as its condition holds.
constexpr base::Duration kWithin = std::chrono::seconds(30);

// The scripted host holds one session, se_self, a new chat whose title needs escaping.
void OneSession(ScriptedHost& host) {
  // Another id than se_self gets a 404, so a tool that asks for the wrong session fails visibly.
  host.On("session GetSession", [](const Logged& l) {
    if (!l.path.ends_with("/se_self")) {
      return Canned{404, client::testing::Envelope(api::Code::NOT_FOUND, "no session", "id")};
    }
    api::GetSessionResult r;
    r.Summary = std::make_shared<api::SessionSummary>();
    r.Summary->Status = api::SessionStatus::IDLE;
    auto s = std::make_shared<api::Session>();
    s->ID = "se_self";
    s->Title = "a<b";
    s->Harness = "echo";
    s->State = api::SessionState::ACTIVE;
    s->DeviceID = s->Version = s->CreatedAt = s->UpdatedAt = "x";
    r.Summary->Session = s;
    return Canned{200, api::ToJSON(r)};
  });
}

// The program runs against a scripted host: its lines are checked to the letter, and host_ logs
// the requests it sends.
class McpProgramTest : public ::testing::Test {
 protected:
  // The script is in place before a test can start the program.
  McpProgramTest() { OneSession(host_); }

  // The program as a session's harness starts it.
  std::unique_ptr<Piped> InSession(const std::string& socket) {
    // The socket is a parameter so that a test can also name one where no host listens.
    return std::make_unique<Piped>(
        std::vector<std::string>{QUAV_BIN, "mcp", "--profile", "session"},
        EnvWith({{"QUAV_SESSION", "se_self"}, {"QUAV_SOCKET", socket}}));
  }

  testing::HostFolders folders_;
  ScriptedHost host_;
};

// One run takes the requests in turn, so a line that got an answer it should not have would shift
// each answer after it.
TEST_F(McpProgramTest, TheWireByRawLines) {
  std::unique_ptr<Piped> mcp = InSession(host_.socket());
  // The line ends in CR LF and is read like one that ends in LF. The members of the answer stand
  // in alphabetical order, which makes it comparable as text.
  ASSERT_TRUE(mcp->Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"));
  EXPECT_EQ(mcp->Line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // Blank lines and notifications are read and dropped; the next answer is the next request's.
  ASSERT_TRUE(mcp->Write("\n  \n{\"method\":\"ping\"}\n"));
  // Neither this request nor the next has a "jsonrpc" member, and both are answered all the same.
  EXPECT_EQ(mcp->Ask(R"({"id":2,"method":"nope"})"),
            (json{{"error", {{"code", -32601}, {"message", "no method nope"}}},
                  {"id", 2},
                  {"jsonrpc", "2.0"}}));
  // tools/call is a known method, so an unknown tool is reported in a result with isError and not
  // as an error such as -32601.
  json none = mcp->Ask(R"({"id":3,"method":"tools/call","params":{"name":""}})");
  EXPECT_EQ(none["result"]["content"][0]["text"], R"(no tool "")");
  EXPECT_EQ(none["result"]["isError"], true);
  ASSERT_TRUE(mcp->Write(R"({"id":4,"method":"tools/call","params":{"name":"context"}})"
                         "\n"));
  std::optional<std::string> line = mcp->Line();
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, HasSubstr(R"(\"title\": \"a\\u003cb\")")) << "< stays escaped in the text";
  EXPECT_EQ(Content(json::parse(*line)["result"])["session"]["title"], "a<b");
  mcp->CloseInput();
  EXPECT_EQ(mcp->Wait(), 0) << mcp->Err();
}

// Each bad line must get exactly one error, with the request's id if it has a usable one and null
// otherwise, and must leave the run able to take the next line.
TEST_F(McpProgramTest, ALineOfNoRequestIsAnsweredWithAJSONRPCErrorAndTheRunGoesOn) {
  std::unique_ptr<Piped> mcp = InSession(host_.socket());
  // The brackets are balanced, so this is well-formed JSON and is refused for its depth with
  // -32600, not as a parse error.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // A line that is not one JSON value gives -32700: two objects on a line, or one with a stray
  // bracket. A value that cannot be taken as a request gives -32600. An id that is a number or a
  // string comes back, as 7 and "seven" do, while the array [8] is no id and gives null. The
  // number 1e400 is too large for a double, yet its request keeps the id 9.
  const struct {
    std::string line;
    int code;
    json id;
  } cases[] = {
      {"not json", -32700, nullptr},
      {R"({"id":5,"method":"ping"} {"id":6,"method":"ping"})", -32700, nullptr},
      {R"({"id":5,"method":"ping"}])", -32700, nullptr},
      {R"([{"id":6,"method":"ping"}])", -32600, nullptr},
      {"[]", -32600, nullptr},
      {"17", -32600, nullptr},
      {R"({"id":7,"method":5})", -32600, 7},
      {R"({"method":5,"id":"seven"})", -32600, "seven"},
      {R"({"method":5})", -32600, nullptr},
      {R"({"id":[8],"method":"ping"})", -32600, nullptr},
      {R"({"id":9,"method":"tools/call","params":{"name":"context","arguments":{"x":1e400}}})",
       -32600, 9},
      {R"({"id":10,"method":"tools/call","params":{"name":"context","arguments":)" + deep + "}}",
       -32600, 10},
      {deep, -32600, nullptr},
  };
  for (const auto& c : cases) {
    // Cut to 100 characters, as the nested cases are about 4000 long.
    SCOPED_TRACE(c.line.substr(0, 100));
    json answer = mcp->Ask(c.line);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["id"], c.id);
    EXPECT_EQ(answer["error"].value("code", 0), c.code) << answer.dump();
    // An answer holds an error or a result, not both.
    EXPECT_FALSE(answer.contains("result"));
  }
  // The same process still answers after all the refused lines.
  EXPECT_EQ(mcp->Ask(R"({"id":11,"method":"ping"})")["id"], 11);
  // The context tool would ask the host for its session. Two of the refused lines name that tool,
  // so a call that ran in spite of its error would show in this log.
  for (const Logged& l : host_.Requests()) {
    EXPECT_NE(l.op, "session GetSession") << "a refused call reaches no tool";
  }
  mcp->CloseInput();
  EXPECT_EQ(mcp->Wait(), 0) << mcp->Err();
  // Refused lines are answered on the wire and leave nothing on standard error.
  EXPECT_EQ(mcp->Err(), "");
}

// Checks that an overlong line costs one error and no more: its id is still found, and reading
// goes on at the line after it.
TEST_F(McpProgramTest, ALineOver8MiBIsRefusedAndTheCallAfterItIsAnswered) {
  std::unique_ptr<Piped> mcp = InSession(host_.socket());
  // The text alone is 8388609 characters, one more than 8 MiB, so the line is too long whatever
  // stands around it. The id comes before the long part.
  ASSERT_TRUE(mcp->Write(R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":)"
                         R"({"name":"context","arguments":{"text":")" +
                         std::string((size_t{8} << 20) + 1, 'x') + "\"}}}\n"));
  EXPECT_EQ(mcp->Line(), R"({"error":{"code":-32600,"message":"invalid request: the line is )"
                         R"(longer than 8 MiB"},"id":"big","jsonrpc":"2.0"})");
  // If the rest of the long line were not skipped up to its LF, the leftover would be read as a
  // line of its own and its error would arrive here instead of the answer to 2.
  json answer = mcp->Ask(R"({"id":2,"method":"tools/call","params":{"name":"context"}})");
  EXPECT_EQ(answer["id"], 2);
  EXPECT_EQ(Content(answer["result"])["session"]["id"], "se_self");
  mcp->CloseInput();
  EXPECT_EQ(mcp->Wait(), 0) << mcp->Err();
  // No second answer to the long line came late.
  EXPECT_EQ(mcp->Rest(), "");
}

// A version the server speaks is agreed to as asked. Of the others, "bogus" and "2031-01-01",
// which sort after 2025-11-25 as text, get that newest one, and 2025-03-26 gets the older
// 2024-11-05. A version that is missing, empty or a number also gets 2024-11-05.
TEST_F(McpProgramTest, InitializeAgreesToAProtocolVersionItSpeaks) {
  std::unique_ptr<Piped> mcp = InSession(host_.socket());
  const struct {
    std::string params;  // of the initialize request; empty: none
    std::string version;
  } cases[] = {
      {R"({"protocolVersion":"2025-06-18","capabilities":{}})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"bogus"})", "2025-11-25"},
      {R"({"protocolVersion":"2031-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-03-26"})", "2024-11-05"},
      {"", "2024-11-05"},
      {"{}", "2024-11-05"},
      {R"({"protocolVersion":""})", "2024-11-05"},
      {R"({"protocolVersion":20250618})", "2024-11-05"},
  };
  // All the cases go through one run, so an initialize is answered anew each time and its outcome
  // does not stick.
  int id = 0;
  for (const auto& c : cases) {
    // With empty params the member is left out altogether, which is another case than the "{}"
    // after it.
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                       R"(,"method":"initialize")" +
                       (c.params.empty() ? "" : R"(,"params":)" + c.params) + "}";
    json init = mcp->Ask(line);
    EXPECT_EQ(init.value("id", 0), id) << line;
    EXPECT_EQ(init["result"].value("protocolVersion", ""), c.version) << line;
    EXPECT_EQ(init["result"]["serverInfo"].value("name", ""), "quav") << line;
  }
  mcp->CloseInput();
  EXPECT_EQ(mcp->Wait(), 0) << mcp->Err();
}

// A host of two sessions, se_self and se_b, whose statuses never move: a status poll that waits
// holds until its request ends, so that a wait on se_b runs until its call ends.
class McpWaitTest : public ::testing::Test {
 protected:
  McpWaitTest() {
    rig_.Local(mcp::testing::SessionRec("se_self"));
    rig_.Local(mcp::testing::SessionRec("se_b"));
    // A poll with wait_ms=0 is answered at once, and another one is held. Both end in the same
    // answer, which lists no session as changed.
    rig_.host.On("session WaitSessions", [this](const Logged& l) {
      std::unique_lock lock(mu_);
      if (l.query.find("wait_ms=0") == std::string::npos) {
        // Counted up before the wait and down after it, with a notify each time, so that
        // AwaitPolls sees a poll begin and end.
        ++polls_;
        cv_.notify_all();
        // The predicate is never true, so only the end of the request's context ends this wait.
        // The lock is given up meanwhile, and other polls and the test can take it.
        base::Wait(cv_, lock, l.context, [] { return false; });
        --polls_;
        cv_.notify_all();
      }
      api::WaitSessionsResult r;
      r.Items.emplace();
      r.Next = 1;
      r.StartID = "start-1";
      return Canned{200, api::ToJSON(r)};
    });
  }

  // Waits until that many status polls wait.
  bool AwaitPolls(int n) {
    std::unique_lock lock(mu_);
    // Exactly n, not at least n: AwaitPolls(0) waits for the held polls to be gone, which the
    // cancellation test relies on.
    return base::Wait(cv_, lock, base::Context().WithTimeout(kWithin), [&] { return polls_ == n; });
  }
  // Reads the count as it is now, without waiting.
  int Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

  // Runs as se_self, so that se_b is another session it can wait on.
  std::unique_ptr<Piped> InSession() {
    return std::make_unique<Piped>(
        std::vector<std::string>{QUAV_BIN, "mcp", "--profile", "session"},
        EnvWith({{"QUAV_SESSION", "se_self"}, {"QUAV_SOCKET", rig_.host.socket()}}));
  }

  std::mutex mu_;  // first: the host, whose script uses them, stops before they go
  std::condition_variable_any cv_;
  int polls_ = 0;  // guarded by mu_
  mcp::testing::Rig rig_;
};

// Shows that a running call does not block the reading of further lines, and that cancelling it
// reaches as far as the request held by the host.
TEST_F(McpWaitTest, APingIsAnsweredWhileAWaitRunsAndACancellationEndsTheWait) {
  std::unique_ptr<Piped> mcp = InSession();
  ASSERT_TRUE(mcp->Write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                         R"("wait","arguments":{"session_ids":["se_b"],"timeout_seconds":120}}})"
                         "\n"));
  // The ping must not be sent before the host holds the poll, or it could be answered before the
  // wait had begun.
  ASSERT_TRUE(AwaitPolls(1)) << mcp->Err();
  EXPECT_EQ(mcp->Ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
            (json{{"id", 2}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  // Still one poll: the ping neither ended the wait nor came after its end.
  EXPECT_EQ(Polls(), 1) << "the ping was answered while the wait ran";

  // A notification has no id of its own and gets no answer; requestId names the call to end, here
  // 1.
  ASSERT_TRUE(mcp->Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                         R"("params":{"requestId":1,"reason":"the person stopped it"}})"
                         "\n"));
  ASSERT_TRUE(AwaitPolls(0)) << "the wait's poll was cut off: the call ended";
  // Ask takes the next line the program writes, so an answer to call 1 would turn up here with the
  // id 1 instead of 3.
  EXPECT_EQ(mcp->Ask(R"({"jsonrpc":"2.0","id":3,"method":"ping"})")["id"], 3)
      << "the cancelled call is not answered";
  mcp->CloseInput();
  EXPECT_EQ(mcp->Wait(), 0) << mcp->Err();
  // Nothing was written for the cancelled call at the end of the run either.
  EXPECT_EQ(mcp->Rest(), "");
}

// The end of input closes a line as an LF would, and the answer is written out, with its own LF,
// before the program exits.
TEST_F(McpProgramTest, ALastLineWithoutLFIsAnsweredAndTheEndOfInputEndsTheRun) {
  std::unique_ptr<Piped> mcp = InSession(host_.socket());
  ASSERT_TRUE(mcp->Write(R"({"id":"last","method":"ping"})"));
  mcp->CloseInput();
  EXPECT_EQ(mcp->Wait(), 0) << mcp->Err();
  EXPECT_EQ(mcp->Rest(), "{\"id\":\"last\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// The token is read before serving starts, so the program ends by itself here, although its input
// is still open.
TEST_F(McpProgramTest, InASessionWithoutTheHostsTokenItDoesNotServe) {
  // A path in the test's own folder where there is neither a host nor a token file.
  const std::string socket = folders_.data() + "/none.sock";
  std::unique_ptr<Piped> mcp = InSession(socket);
  EXPECT_EQ(mcp->Wait(), 7);
  EXPECT_THAT(mcp->Err(), StartsWith("quav: no resident host at " + socket + ": "));
  // The cause after the socket names the file that was looked for: the socket's path with ".token"
  // added.
  EXPECT_THAT(mcp->Err(), HasSubstr(socket + ".token"));
}

// No session and no profile are given, so the program joins the host through a lease and serves
// the person's tools.
TEST_F(McpProgramTest, OutsideASessionItHoldsALeaseOnTheHostWhileItServes) {
  std::vector<std::string> argv = {QUAV_BIN, "mcp"};
  // The host's folders are handed over as flags, with the scripted host's socket in place of the
  // usual one. Both variables are empty, so the flags decide.
  for (const auto& [name, value] : folders_.flags()) {
    argv.push_back("--" + name);
    argv.push_back(name == "socket" ? host_.socket() : value);
  }
  Piped mcp(argv, EnvWith({{"QUAV_SESSION", ""}, {"QUAV_SOCKET", ""}}));
  // Nothing has been written to the program yet: the lease is taken when it connects, not at the
  // first call.
  ASSERT_TRUE(host_.AwaitLeases(1, kWithin)) << mcp.Err();
  json init = mcp.Ask(R"({"id":1,"method":"initialize"})");
  EXPECT_THAT(init["result"].value("instructions", ""), HasSubstr("read only")) << "person";
  // The person's tools: the secretary's reading ones, then the memory they may read.
  const json listed = mcp.Ask(R"({"id":2,"method":"tools/list"})");
  std::vector<std::string> names;
  for (const json& t : listed["result"]["tools"]) names.push_back(t["name"]);
  // The exact number guards the profile's whole list, of which only three names are checked below.
  // A tool added to this profile changes it.
  EXPECT_EQ(names.size(), 17u);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"sessions", "harnesses", "requests"}));
  mcp.CloseInput();
  EXPECT_EQ(mcp.Wait(), 0) << mcp.Err();
  // mcpEntry releases its connection once Serve returns, and with that the lease goes.
  EXPECT_TRUE(host_.AwaitLeases(0, kWithin)) << "the lease goes with the server";
}

// A session is named too, yet the error is about the profile: the check comes before the token or
// a host is looked for.
TEST_F(McpProgramTest, AnUnknownProfileIsRefusedBeforeAnyHostIsReached) {
  std::istringstream in;
  std::ostringstream out, err;
  // The entry is called in this process and not through the program, so that the exception itself
  // can be looked at.
  cli::Env env = buildEnv(base::Context(), in, out, err, testing::NoVariables(), "");
  ASSERT_TRUE(env.MCP);
  try {
    env.MCP(folders_.global(), "boss", "se_self");
    // Reached only when the call returned without throwing.
    ADD_FAILURE() << "served";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), R"(no tool profile "boss": one of session, person, secretary)");
  }
  EXPECT_TRUE(host_.Requests().empty());
}

// The lines are written and read by another implementation of the protocol here, which catches
// what hand-written lines would take for granted.
TEST_F(McpProgramTest, TheReferenceClientTalksToIt) {
  // Without the SDK there is nothing to run, and the test is skipped with the reason.
  if (std::string missing = testing::McpSdkMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // Three kinds of call: one that works, one that lacks a needed argument, and one of a tool that
  // does not exist and gives no arguments member.
  json out = SdkExchange(
      {"mcp", "--profile", "session"},
      {{"HOME", folders_.data()}, {"QUAV_SESSION", "se_self"}, {"QUAV_SOCKET", host_.socket()}},
      json::array({{{"name", "context"}, {"arguments", json::object()}},
                   {{"name", "read_session"}, {"arguments", json::object()}},
                   {{"name", "nothing"}}}));
  EXPECT_EQ(out["server"], (json{{"name", "quav"}, {"version", "1"}}));
  EXPECT_THAT(out.value("instructions", ""), HasSubstr("where this Session runs"));
  std::vector<std::string> names;
  for (const json& t : out["tools"]) names.push_back(t["name"]);
  // The names are compared in order and in full, so a tool that is added, dropped or moved in the
  // session profile has to be changed here too.
  EXPECT_THAT(names, ElementsAreArray(std::vector<std::string>{"context",
                                                               "subject_sessions",
                                                               "set_work_status",
                                                               "report",
                                                               "recall_memory",
                                                               "note_memory",
                                                               "memory_injections",
                                                               "read_memory",
                                                               "list_memories",
                                                               "create_memory",
                                                               "edit_memory",
                                                               "forget_memory",
                                                               "restore_memory",
                                                               "promote_memory",
                                                               "memory_reviews",
                                                               "decide_memory_review",
                                                               "note_device_memory",
                                                               "recall_device_memory",
                                                               "forget_device_memory",
                                                               "message_session",
                                                               "list_sessions",
                                                               "read_session",
                                                               "wait",
                                                               "chats",
                                                               "chat",
                                                               "chat_topic",
                                                               "chat_members",
                                                               "chat_send",
                                                               "start_chat",
                                                               "hand_back_message",
                                                               "chat_update_card",
                                                               "skills",
                                                               "read_skill",
                                                               "create_skill",
                                                               "edit_skill",
                                                               "delete_skill",
                                                               "flows",
                                                               "read_flow",
                                                               "draft_flow",
                                                               "edit_flow",
                                                               "check_flow",
                                                               "publish_flow",
                                                               "archive_flow",
                                                               "schedule_flow",
                                                               "run_flow",
                                                               "flow_runs",
                                                               "flow_run",
                                                               "pause_flow_run",
                                                               "retry_flow_run",
                                                               "cancel_flow_run",
                                                               "harnesses",
                                                               "automations",
                                                               "read_automation",
                                                               "create_automation",
                                                               "edit_automation",
                                                               "pause_automation",
                                                               "archive_automation",
                                                               "automation_runs"}));
  ASSERT_EQ(out["results"].size(), 3u);
  EXPECT_EQ(Content(out["results"][0])["new_chat"], true);
  EXPECT_FALSE(out["results"][0].contains("isError"));
  // A missing argument is told to the agent as the tool's text, with isError set, and the exchange
  // goes on to the next call.
  EXPECT_EQ(Content(out["results"][1]), "session_id is required");
  EXPECT_EQ(out["results"][1]["isError"], true);
  EXPECT_EQ(Content(out["results"][2]), R"(no tool "nothing")");
  EXPECT_EQ(out["ping"], json::object());
}

// The session profile's tools on a running host of echo sessions.
class McpHostTest : public testing::AgentHostTest {
 protected:
  // Both sessions come from the one agent "demo", so they are peers with the same work folder.
  void SetUp() override {
    Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]}})");
    ASSERT_NO_FATAL_FAILURE(Start());
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
    a_ = NewSession("demo");
    b_ = NewSession("demo");
    ASSERT_FALSE(a_.empty());
    // a_ gets one finished exchange and b_ stays empty, so a test that needs messages in b_ sends
    // them itself.
    Json({"session", "send", a_, "--text", "hello"});
    EXPECT_EQ(Reply(a_), "echo: hello");
    // From here on the front hands what it has no script for to the real host. A test can thus see
    // the requests of the program and change single answers.
    front_.PassTo(folders_.socket());
  }

  // The tools' answers through the program in session a_, by the reference client.
  std::vector<json> Calls(const json& calls) {
    // The program is given the front's socket and not the host's, so its requests pass through the
    // log.
    json out = SdkExchange(
        {"mcp", "--profile", "session"},
        {{"HOME", Home()}, {"QUAV_SESSION", a_}, {"QUAV_SOCKET", front_.socket()}}, calls);
    std::vector<json> got;
    for (const json& r : out["results"]) got.push_back(r);
    return got;
  }

  // a_ is the session the program speaks for; b_ is the peer it reads, waits on or lists.
  std::string a_, b_;
  ScriptedHost front_;
};

// A host that stops under `quav mcp` is said to have stopped, with how it starts again; once one
// runs again, the same server's calls are answered.
class McpHostGone : public testing::AgentHostTest {};

// One server lives through the whole test while the host under it is up, gone and up again, so the
// last answer shows that it finds its way back.
TEST_F(McpHostGone, AHostThatStoppedIsSaidSoWithHowItStartsAgain) {
  Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]}})");
  ASSERT_NO_FATAL_FAILURE(Start());
  // Started outside a session, with the test's folders as flags, so that it joins the host started
  // above and not another one.
  std::vector<std::string> argv = {QUAV_BIN, "mcp"};
  for (const auto& [name, value] : folders_.flags()) {
    argv.push_back("--" + name);
    argv.push_back(value);
  }
  Piped mcp(argv, EnvWith({{"QUAV_SESSION", ""}, {"QUAV_SOCKET", ""}}));
  ASSERT_TRUE(mcp.Ask(R"({"id":1,"method":"initialize"})").contains("result")) << mcp.Err();
  // The same line, with the id 2, is sent three times. Each answer is read before the next
  // sending, so the repeated id mixes nothing up.
  const std::string call = R"({"id":2,"method":"tools/call","params":{"name":"agents"}})";
  EXPECT_FALSE(mcp.Ask(call)["result"].contains("isError")) << mcp.Err();
  Stop();
  // The call fails inside a result, not with the program's exit: the server has to outlive its
  // host.
  const json gone = mcp.Ask(call)["result"];
  EXPECT_EQ(gone.value("isError", false), true) << gone.dump();
  // Only the beginning is compared, as the cause inside the parentheses goes on after it.
  EXPECT_THAT(gone["content"][0].value("text", ""),
              ::testing::StartsWith("this device's quav host has stopped, so nothing was done: "
                                    "start it again (quav serve in a terminal, or any quav "
                                    "command, which starts one in the background), then call "
                                    "again (client: device unavailable: "));
  // The program is not started again; its client has to reach the new host on its own.
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(mcp.Ask(call)["result"].contains("isError")) << mcp.Err();
  mcp.CloseInput();
  EXPECT_EQ(mcp.Wait(), 0) << mcp.Err();
}

// The person's profile is the one taken when neither a session nor a profile is given, here
// against real sessions.
TEST_F(McpHostTest, OutsideASessionThePersonListsSessionsHarnessesAndRequests) {
  if (std::string missing = testing::McpSdkMissing(); !missing.empty()) GTEST_SKIP() << missing;
  json out = SdkExchange(
      {"mcp"}, {{"HOME", Home()}, {"QUAV_SESSION", ""}, {"QUAV_SOCKET", front_.socket()}},
      json::array({{{"name", "sessions"}},
                   {{"name", "harnesses"}},
                   {{"name", "requests"}, {"arguments", {{"session_id", a_}}}}}));
  ASSERT_EQ(out["results"].size(), 3u) << out.dump();
  std::vector<std::string> ids;
  // Kept in a variable of its own: a loop over a member of the temporary would read it after its
  // end.
  const json listed = Content(out["results"][0]);
  for (const json& row : listed["sessions"]) ids.push_back(row["session_id"]);
  // Both sessions are listed although none was named, and their order is left open.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(a_, b_));
  EXPECT_FALSE(Content(out["results"][1])["items"].empty());
  EXPECT_FALSE(out["results"][2].contains("isError")) << out["results"][2].dump();
  EXPECT_TRUE(Content(out["results"][2]).contains("items"));
}

// One exchange asks for the place, the peers, the messages of a peer and a wait on it, so the four
// answers describe the same state.
TEST_F(McpHostTest, ThisSessionsPlaceItsPeersAndTheirMessages) {
  if (std::string missing = testing::McpSdkMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // One character over the 8000 a message may show. The echo puts "echo: " before it, 6 more,
  // which gives the 8007 checked below.
  const std::string long_text(8001, 'w');
  Json({"session", "send", b_, "--text", long_text});
  EXPECT_EQ(Reply(b_), "echo: " + long_text);

  // session_ids is given as a single text here, not as an array, and the wait takes it.
  std::vector<json> got = Calls(json::array(
      {{{"name", "context"}},
       {{"name", "list_sessions"}},
       {{"name", "read_session"}, {"arguments", {{"session_id", b_}, {"after", 0}}}},
       {{"name", "wait"}, {"arguments", {{"session_ids", b_}, {"timeout_seconds", 1}}}}}));
  ASSERT_EQ(got.size(), 4u);
  json context = Content(got[0]);
  EXPECT_EQ(context["new_chat"], true);
  EXPECT_EQ(context["session"]["id"], a_);
  EXPECT_EQ(context["session"]["harness"], "echo");
  EXPECT_EQ(context["agent"], "demo");
  EXPECT_EQ(context["workdir"], Home() + "/demo");

  json listed = Content(got[1]);
  EXPECT_EQ(listed["new_chat"], true);
  std::map<std::string, json> by_id;
  for (const json& s : listed["sessions"]) by_id[s["session"]] = s;
  // Both rows must be there before they are read, as by_id[...] would add an empty one for a
  // missing id.
  ASSERT_TRUE(by_id.count(a_) && by_id.count(b_)) << listed.dump();
  EXPECT_EQ(by_id[a_]["this"], true);
  // A session is not offered itself as someone to message.
  EXPECT_EQ(by_id[a_]["may_message"], false);
  EXPECT_EQ(by_id[b_]["may_message"], true);

  json read = Content(got[2]);
  ASSERT_EQ(read["messages"].size(), 2u) << read.dump();
  EXPECT_EQ(read["messages"][0]["author"], "person");
  EXPECT_EQ(read["messages"][0]["cut"], "cut at 8000 of 8001 characters");
  EXPECT_EQ(read["messages"][0]["text"].get<std::string>().size(), 8000u);
  EXPECT_EQ(read["messages"][1]["author"], "agent");
  EXPECT_EQ(read["messages"][1]["cut"], "cut at 8000 of 8007 characters");
  // The cursor is the seq of the last message given, from which a later read can go on.
  EXPECT_EQ(read["cursor"], read["messages"][1]["seq"]);
  EXPECT_FALSE(read.contains("copy"));

  // Nothing happens in b_ meanwhile, so the wait runs through its one second and says so, with an
  // empty list and no error.
  EXPECT_EQ(Content(got[3]),
            (json{{"changed", json::array()}, {"timed_out", true}, {"after_seconds", 1}}));
}

// The same read is made twice: refused at first, as b_ is not in the Project of a_, and allowed
// once a message to a_ refers to b_.
TEST_F(McpHostTest, ASessionOfAnotherPlaceIsReadWhenARefsBlockPointsAtIt) {
  if (std::string missing = testing::McpSdkMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // The front says a_ works in a Project, as the account server would; b_ is in none.
  client::Client real = client::Client::NewSocket(
      folders_.socket(),
      std::string(base::TrimUnicodeSpace(base::ReadFile(folders_.socket() + ".token"))));
  const std::string a = a_;
  front_.On("session GetSession", [real, a](const Logged& l) {
    // A status of 0 is no answer: it lets the request go on to the real host, so b_ stays in no
    // Project.
    if (!l.path.ends_with("/" + a)) return Canned{0, ""};
    // The host's own answer is taken and only the Project put in, so the rest of the session stays
    // true.
    api::GetSessionResult r = real.GetSession(base::Context(), a);
    r.Summary->Session->ProjectID = "pr_1";
    return Canned{200, api::ToJSON(r)};
  });
  const json read = {{"name", "read_session"}, {"arguments", {{"session_id", b_}}}};
  EXPECT_EQ(Content(Calls(json::array({read}))[0]),
            "no session " + b_ + " of this session's Project its owner may read");

  // Sent to a_ as its person would send it. The text alone names nothing; the pointer to b_ is in
  // SessionRefs.
  api::SendMessageRequest pointing;
  pointing.WriteMeta = std::make_shared<api::WriteMeta>();
  pointing.WriteMeta->CommandID = "cli-0000000000000001";
  pointing.ID = a_;
  pointing.Text = "have a look at the other one";
  auto ref = std::make_shared<api::SessionRef>();
  ref->ID = b_;
  ref->Title = "the other one";
  pointing.SessionRefs = std::vector<std::shared_ptr<api::SessionRef>>{ref};
  real.SendMessage(base::Context(), pointing);
  // Calls starts a new program, so the permission comes from the message kept by the host and not
  // from something remembered by the first run.
  std::vector<json> got = Calls(json::array({read}));
  EXPECT_FALSE(got[0].contains("isError")) << got[0].dump();
  EXPECT_EQ(Content(got[0])["session"], b_);
}

// The hold is tested in this process with one hand-made tool, so that the log has only what the
// posting of the call sent.
TEST_F(McpHostTest, AHeldCallIsFiledForApprovalAndNothingReachesItsOperation) {
  mcp::conn c{.Client = std::make_shared<client::Client>(front_.NewClient()), .session = a_};
  const std::string note = "dm_" + std::string(32, 'a');
  mcp::Tool forget{.Name = "forget_device_memory", .Schema = json::object()};
  // The tool does nothing but post the forget. That the post becomes a request for approval is
  // thus the doing of mcp::post, not of the tool.
  forget.call = [note](const base::Context& ctx, const mcp::conn& on, const mcp::Args&) {
    return mcp::post(ctx, on, "/intake/v1/device-memory/" + note + "/forget", {{"id", note}});
  };
  // serveTools runs on the descriptors ServeRun gives it, with the same 30 s limit on a call as
  // the program's.
  mcp::testing::ServeRun run([&](const base::Context& ctx, int in, int out) {
    mcp::serveTools(ctx, in, out, {forget}, c, "", std::chrono::seconds(30));
  });
  json answer =
      run.Ask(R"({"id":1,"method":"tools/call","params":{"name":"forget_device_memory"}})");
  // A held call is no failure: the agent gets an ordinary result that says what was filed.
  EXPECT_FALSE(answer["result"].contains("isError")) << answer.dump();
  json said = json::parse(mcp::testing::ContentText(answer));
  // The keys come out in alphabetical order, so ElementsAre can compare the list as it stands and
  // would notice a further member.
  std::vector<std::string> keys;
  for (auto it = said.begin(); it != said.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ElementsAre("cannot_be_undone", "held_for_approval", "operation", "says", "state"));
  EXPECT_EQ(said["operation"], "intake ForgetDeviceMemory");
  EXPECT_EQ(said["cannot_be_undone"], "the note is gone");

  std::vector<std::string> ops;
  for (const Logged& l : front_.Requests()) ops.push_back(l.op);
  // The single logged request is the filing. The forget's own path is not in the log, so the note
  // was not touched.
  EXPECT_THAT(ops, ElementsAre("session RequestApproval")) << "nothing was sent to intake";
  json held = Json({"session", "requests", a_});
  ASSERT_EQ(held.value("items", json::array()).size(), 1u) << held.dump();
  // The agent is given the id under which the real host keeps the request, so what it reports can
  // be found again.
  EXPECT_EQ(held["items"][0]["id"], said["held_for_approval"]);
  EXPECT_EQ(held["items"][0]["kind"], "approval");

  // An operation never done by an agent, and a call from no session, file nothing.
  front_.ClearRequests();
  // Held under the name of another tool, delete_project: the refusal below names the operation of
  // the path all the same.
  mcp::conn held_c = mcp::holding(c, "delete_project");
  // Each case has a connection, a path and the refusal expected. The first has a session and is
  // refused for what it does; the second could be held but has no session to ask from.
  for (auto [on, path, refusal] :
       {std::tuple{held_c, std::string("/identity/v1/me/delete"),
                   std::string("identity DeleteMyAccount is never done by an agent: only the "
                               "person does it, on their own page")},
        std::tuple{mcp::holding(mcp::conn{.Client = c.Client}, "forget_device_memory"),
                   "/intake/v1/device-memory/" + note + "/forget",
                   std::string("intake ForgetDeviceMemory cannot be undone, so it waits for the "
                               "person's approval, which is asked from a session; this call has "
                               "none")}}) {
    try {
      mcp::post(base::Context(), on, path, json::object());
      // Reached only when the post was let through.
      ADD_FAILURE() << "sent " << path;
    } catch (const std::exception& e) {
      EXPECT_EQ(mcp::errText(e), refusal);
    }
  }
  // The log was cleared before the loop, so being empty means that both were refused before a
  // request left.
  EXPECT_TRUE(front_.Requests().empty());
}

// A deletion of a skill of the session's place: the program reads the skill, then the hold files
// the delete alone with the real host, which keeps it for the person.
TEST_F(McpHostTest, ADeleteSkillReadsTheSkillThenFilesOnlyTheDelete) {
  if (std::string missing = testing::McpSdkMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // The echo session is in no Project on the real host, so the front puts a_ into pr_1 and sj_1,
  // which gives the skill tool a place to work in.
  front_.On("session GetSession", [this](const Logged&) {
    api::GetSessionResult r;
    r.Summary = std::make_shared<api::SessionSummary>();
    r.Summary->Status = api::SessionStatus::IDLE;
    r.Summary->Session =
        std::make_shared<api::Session>(mcp::testing::SessionRec(a_, "pr_1", "sj_1"));
    return client::testing::Canned{200, api::ToJSON(r)};
  });
  front_.On("project GetSkill", [](const Logged& l) {
    api::SkillResult r;
    r.Skill = std::make_shared<api::Skill>();
    // The id is the last part of the path, so a request ending in "/sk_1" is answered with the
    // skill sk_1.
    r.Skill->ID = l.path.substr(l.path.find_last_of('/') + 1);
    r.Skill->Name = "deploy";
    r.Skill->Content = "# steps";
    // The same Project and Subject as the session's above, so that the skill counts as one of its
    // place; it may also be managed.
    r.Skill->ProjectID = "pr_1";
    r.Skill->SubjectID = "sj_1";
    r.Skill->CanManage = true;
    r.Skill->Version = "3";
    r.Skill->CreatedAt = r.Skill->UpdatedAt = "2026-01-01T00:00:00.000Z";
    return client::testing::Canned{200, api::ToJSON(r)};
  });
  std::vector<json> got =
      Calls(json::array({{{"name", "delete_skill"}, {"arguments", {{"id", "sk_1"}}}}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].contains("isError")) << got[0].dump();
  json said = Content(got[0]);
  // The operation held is the delete itself, not the read that came before it.
  EXPECT_EQ(said["operation"], "project DeleteSkill");
  std::vector<std::string> ops;
  for (const Logged& l : front_.Requests()) ops.push_back(l.op);
  // Compared in order and in full: "project DeleteSkill" is not among the requests, as it waits
  // for the person.
  EXPECT_THAT(ops, ElementsAre("session GetSession", "project GetSkill", "session RequestApproval"))
      << "the skill is read, then only the delete is filed";
  // Asked from the real host, for which the front has no script: the filing went through to it and
  // is kept there.
  json held = Json({"session", "requests", a_});
  ASSERT_EQ(held.value("items", json::array()).size(), 1u) << held.dump();
  EXPECT_EQ(held["items"][0]["id"], said["held_for_approval"]);
  EXPECT_EQ(held["items"][0]["kind"], "approval");
}

}  // namespace
}  // namespace quav::cmd
