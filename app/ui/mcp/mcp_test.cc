// The stdio server's loop through pipes, with a scripted host behind its client.
#include "app/ui/mcp/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/ui/mcp/mcp_testing.h"
#include "app/ui/mcp/serve_testing.h"
#include "app/ui/mcp/tool.h"
#include "base/build_tree_testing.h"
#include "base/error.h"
#include "base/file.h"
#include "base/wait.h"

namespace quav::mcp {
namespace {

using testing::ContentText;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Rig;
using testing::ServeRun;
using testing::SessionRec;

// A run that ended well hands back a null pointer, and its fixed text "no failure" makes a test
// that expected a failure print a readable mismatch.
std::string TextOf(const std::exception_ptr& e) {
  return e ? base::TextOf(e) : std::string("no failure");
}

// Runs the public Serve against a scripted host. The rig belongs to the fixture and each ServeRun
// to a test body, so a run is gone before the rig whose client it calls.
class ServeTest : public ::testing::Test {
 protected:
  // A server of the profile for the session (empty: none), on the rig's host.
  ServeRun Start(std::string profile, std::string session) {
    // The function is run apart from Start, so it holds its own copies of the two strings. It
    // reaches the client through the fixture, which therefore has to outlive the run.
    return ServeRun([this, profile, session](const base::Context& ctx, int in, int out) {
      Serve(ctx, in, out, profile, session, *rig_.c.Client, std::chrono::seconds(30));
    });
  }

  Rig rig_;
};

TEST_F(ServeTest, PingAnswersItsIdInKeyOrder) {
  ServeRun run = Start("", "se_self");
  run.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(run.Line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  run.Send(R"({"id":"x<1","method":"ping"})");
  EXPECT_EQ(run.Line(), R"({"id":"x\u003c1","jsonrpc":"2.0","result":{}})");
  // The id is echoed with the digits it came with: read into a number and printed again, 2.50
  // would come back as 2.5. The blanks around it are dropped.
  run.Send(R"({"id": 2.50 ,"method":"ping"})");
  EXPECT_EQ(run.Line(), R"({"id":2.50,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(run.Finish(), nullptr);
}

TEST_F(ServeTest, InitializeAgreesToAProtocolVersionItSpeaksAndSaysTheProfile) {
  // With no profile named, the session id alone selects the session profile, which the
  // instructions checked below show.
  ServeRun run = Start("", "se_self");
  Json a = run.Ask(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(a["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(a["result"]["capabilities"], (Json{{"tools", Json::object()}}));
  EXPECT_EQ(a["result"]["serverInfo"], (Json{{"name", "quav"}, {"version", "1"}}));
  EXPECT_THAT(a["result"].value("instructions", ""), HasSubstr("quav, where this Session runs"));
  // The table pins the choice of version. One the server speaks is agreed to; one between two
  // spoken ones gets the older, so 2025-07-01 gives 2025-06-18. One newer than all, older than all
  // or no date at all gets the newest, 2025-11-25. An empty string, a value that is no string, or
  // params that are no object get the oldest, 2024-11-05.
  const struct {
    std::string params;
    std::string version;
  } cases[] = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"bogus"})", "2025-11-25"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-10-07"})", "2025-11-25"},
      // Of a version between two it speaks, the older: a client speaks those before its newest.
      {R"({"protocolVersion":"2025-03-26"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-07-01"})", "2025-06-18"},
      {R"({"protocolVersion":""})", "2024-11-05"},
      {R"({"protocolVersion":5})", "2024-11-05"},
      {"[]", "2024-11-05"},
      {"null", "2024-11-05"},
  };
  // All cases go through one run, so initialize may come again and again and each answer depends
  // on its own params, not on an earlier agreement.
  for (const auto& c : cases) {
    const std::string line = R"({"id":2,"method":"initialize","params":)" + c.params + "}";
    EXPECT_EQ(run.Ask(line)["result"]["protocolVersion"], c.version) << line;
  }
  EXPECT_EQ(run.Ask(R"({"id":3,"method":"initialize"})")["result"]["protocolVersion"],
            "2024-11-05");
}

TEST_F(ServeTest, UnknownMethodsAndLinesOfNoRequestAreAnsweredWithJSONRPCErrors) {
  ServeRun run = Start("session", "se_self");
  // The params object around these 1000 arrays adds one more level, so the params reach 1001 and
  // pass the limit of 1000. The line is otherwise valid JSON, hence -32600 and not -32700.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // The id in an error depends on how far the line could be understood. Trailing text makes the
  // whole line unparsable, so its id 5 is not used and the answer says null, while a wrong method
  // type keeps the id. A method that is no string is answered even without an id: the shape is
  // checked before the line can count as a notification.
  const struct {
    std::string line;
    std::string answer;  // empty: none
  } cases[] = {
      {R"({"id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"no method resources/list"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4})", R"({"error":{"code":-32601,"message":"no method "},"id":4,"jsonrpc":"2.0"})"},
      {"not json", R"j({"error":{"code":-32700,"message":"parse error: invalid character 'o' in )j"
                   R"j(literal null (expecting 'u')"},"id":null,"jsonrpc":"2.0"})j"},
      {R"({"id":5,"method":"ping"} trailing)",
       R"({"error":{"code":-32700,"message":"parse error: invalid character 't' after )"
       R"(top-level value"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"id":6,"method":"ping"},{"id":7,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"invalid request: a batch; one request a line is )"
       R"(taken"},"id":null,"jsonrpc":"2.0"})"},
      {"[1,2]", R"({"error":{"code":-32600,"message":"invalid request: a batch; one request a )"
                R"(line is taken"},"id":null,"jsonrpc":"2.0"})"},
      {"42", R"({"error":{"code":-32600,"message":"invalid request: not a JSON object"},)"
             R"("id":null,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":7})", R"({"error":{"code":-32600,"message":"invalid request: method )"
                                 R"(is no string"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"method":7})", R"({"error":{"code":-32600,"message":"invalid request: method is no )"
                          R"(string"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":{"x":1},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id is no string, number or )"
       R"(null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":"big","method":"tools/call","params":{"name":"context","arguments":{"n":1e400}}})",
       R"({"error":{"code":-32600,"message":"invalid request: params number 1e400 is out of )"
       R"(range"},"id":"big","jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"context","arguments":)" + deep + "}}",
       R"({"error":{"code":-32600,"message":"invalid request: params nested deeper than 1000 )"
       R"(levels"},"id":8,"jsonrpc":"2.0"})"},
      {"", ""},
      {R"({"method":"ping"})", ""},
      {R"({"method":"tools/call","params":{"name":"context"}})", ""},
      {R"({"method":"notifications/cancelled","params":{"requestId":3}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 100));
    run.Send(c.line);
    // Reading is skipped where no answer is due, as it would wait for a line that never comes. A
    // stray answer would instead show up as a mismatch at the next line read.
    if (!c.answer.empty()) EXPECT_EQ(run.Line(), c.answer);
  }
  // The lines without an answer gave none: the next answer is the ping's.
  EXPECT_EQ(run.Ask(R"({"id":"after","method":"ping"})")["id"], "after");
  // Covers the notification form of tools/call too: without an id the context tool is not run at
  // all, rather than run with its answer dropped. The calls with the number out of range and the
  // deep nesting are refused before the tool as well.
  EXPECT_TRUE(rig_.host.Requests().empty()) << "no tool was called";
}

TEST_F(ServeTest, ToolsListAndCallsOfNoTool) {
  ServeRun run = Start("session", "se_self");
  Json listed = run.Ask(R"({"id":1,"method":"tools/list"})")["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& t : listed) {
    names.push_back(t["name"]);
    // Exactly name, description and inputSchema go out. The other fields of the tool record, such
    // as its group and whether it runs unasked, must not leak into the listing.
    EXPECT_EQ(t.size(), 3u) << t.dump();
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  // The match is by position, so this pins the order of the list as well as its 58 names. A new
  // tool has to be entered here at the place where the server lists it.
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

  // Without params the tool's name reads as empty. A tool that does not exist is reported as a
  // tool result with isError set, which the agent gets to read, and not as a JSON-RPC error.
  Json none = run.Ask(R"({"id":2,"method":"tools/call"})");
  EXPECT_EQ(ContentText(none), R"(no tool "")");
  EXPECT_EQ(none["result"]["isError"], true);
  // The name sent ends in a real line feed once the JSON is decoded. The message quotes it, so the
  // text shows a backslash and an n and stays on one line.
  EXPECT_EQ(ContentText(run.Ask(R"({"id":3,"method":"tools/call","params":{"name":"x\n"}})")),
            R"(no tool "x\n")");
}

// Each profile's whole tools/list, as an agent reads it: every name, description and schema. With
// QUAV_UPDATE_GOLDEN set, the files are written from what the server lists first.
TEST_F(ServeTest, EachProfilesToolsListIsItsGolden) {
  const std::string dir = base::testing::SourceDir() + "/app/ui/mcp/testdata/tools/";
  for (const char* profile : {"session", "secretary", "person"}) {
    SCOPED_TRACE(profile);
    ServeRun run = Start(profile, std::string(profile) == "person" ? "" : "se_self");
    const std::string got =
        run.Ask(R"({"id":1,"method":"tools/list"})")["result"]["tools"].dump(1) + "\n";
    const std::string path = dir + profile + ".json";
    // Only the variable's presence counts, not its value. When it is set, the comparison below
    // reads the file just written and so passes whatever the server lists; the change then has to
    // be judged from the difference in the golden files.
    if (std::getenv("QUAV_UPDATE_GOLDEN") != nullptr) {
      base::MakeDirs(dir, 0755);
      base::WriteFileAtomic(path, got, 0644);
    }
    EXPECT_EQ(got, base::ReadFile(path)) << "QUAV_UPDATE_GOLDEN=1 rewrites " << path;
  }
}

TEST_F(ServeTest, AnAnswerIsIndentedJSONWithItsLessThanSignsEscaped) {
  rig_.Local(SessionRec("se_self", "", "", "a <b> & c"));
  ServeRun run = Start("session", "se_self");
  Json a = run.Ask(R"({"id":1,"method":"tools/call","params":{"name":"context","arguments":{}}})");
  EXPECT_FALSE(a["result"].contains("isError"));
  // The text is itself a JSON document, one space of indent a level and keys in order. The escapes
  // are still there after the outer answer has been decoded, so they belong to the inner document
  // and not to the framing of the line.
  EXPECT_EQ(ContentText(a),
            "{\n \"new_chat\": true,\n \"session\": {\n  \"harness\": \"echo\",\n  \"id\": "
            "\"se_self\",\n  \"title\": \"a \\u003cb\\u003e \\u0026 c\"\n }\n}");
}

// A server calls its host for every tool call over its life: over one connection, kept.
TEST_F(ServeTest, ToolCallsReachTheHostOverOneConnection) {
  rig_.Local(SessionRec("se_self"));
  ServeRun run = Start("session", "se_self");
  // Taken as a baseline, so that connections opened before the first tool call do not count
  // against the one expected below.
  const int before = rig_.host.Connections();
  for (int i = 1; i <= 5; ++i) {
    // The same id serves all five calls. That is allowed because each call is answered before the
    // next is sent.
    Json a = run.Ask(R"({"id":1,"method":"tools/call","params":{"name":"context"}})");
    EXPECT_FALSE(a["result"].contains("isError")) << ContentText(a);
  }
  // Five requests prove that each call asked the host anew. Without this check, one connection
  // could also mean that the server had remembered the first answer.
  EXPECT_EQ(rig_.host.RequestsOf("session GetSession").size(), 5u);
  EXPECT_EQ(rig_.host.Connections() - before, 1);
}

TEST_F(ServeTest, AHostRefusalReadsAsItsCodeMessageAndField) {
  // The last argument is the field the host blames. It ends up in parentheses after the message,
  // and the second refusal below, which names no field, reads without them.
  rig_.host.Refuse("session GetSession", api::Code::NOT_FOUND, "no session se_self", "id");
  ServeRun run = Start("session", "se_self");
  Json a = run.Ask(R"({"id":1,"method":"tools/call","params":{"name":"context"}})");
  EXPECT_EQ(ContentText(a), "not found: no session se_self (id)");
  EXPECT_EQ(a["result"]["isError"], true);
  rig_.host.Refuse("session GetSession", api::Code::UNAVAILABLE, "down");
  EXPECT_EQ(ContentText(run.Ask(R"({"id":2,"method":"tools/call","params":{"name":"context"}})")),
            "unavailable: down");
}

TEST_F(ServeTest, TheProfileFollowsTheSession) {
  {
    ServeRun run = Start("", "");
    Json init = run.Ask(R"({"id":1,"method":"initialize"})");
    EXPECT_THAT(init["result"].value("instructions", ""), HasSubstr("read only"));
    std::vector<std::string> names;
    // The whole answer is kept in a variable because the loop walks a part of it. Looping over the
    // subscripted temporary directly would leave the loop with a reference into an object already
    // destroyed.
    const Json listed = run.Ask(R"({"id":2,"method":"tools/list"})");
    for (const Json& t : listed["result"]["tools"]) {
      names.push_back(t["name"]);
    }
    EXPECT_THAT(
        names, ElementsAre("sessions", "read", "requests", "waiting", "agents", "projects",
                           "subjects", "flows", "harnesses", "inbox", "chats", "chat", "chat_topic",
                           "chat_members", "recall_memory", "read_memory", "recall_device_memory"));
  }
  {
    // The blanks around the id are trimmed and the profile still comes out as session: 58 tools is
    // the length of that profile's list, against 17 for a person.
    ServeRun run = Start("", " se_self ");
    EXPECT_EQ(run.Ask(R"({"id":1,"method":"tools/list"})")["result"]["tools"].size(), 58u);
  }
}

TEST_F(ServeTest, AnUnknownProfileEndsTheRunBeforeAnythingIsRead) {
  ServeRun run = Start("admin", "se_self");
  // The run ends without the input ending.
  EXPECT_EQ(run.Line(), std::nullopt);
  EXPECT_EQ(TextOf(run.Finish()), R"(no tool profile "admin": one of session, person, secretary)");
  // The same check can be made without serving, for a caller that wants to refuse a bad name
  // before it starts a server.
  EXPECT_THROW(CheckProfile("boss"), base::Error);
  EXPECT_NO_THROW(CheckProfile("secretary"));
}

TEST_F(ServeTest, TheRunEndsWithItsInputItsContextOrAFailedWrite) {
  {
    ServeRun run = Start("person", "");
    // SendBytes adds no LF, so this request is complete only once Finish ends the input.
    run.SendBytes(R"({"id":1,"method":"ping"})");
    EXPECT_EQ(run.Finish(), nullptr);
    EXPECT_EQ(run.Rest(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n")
        << "a last line without LF is answered, and every answer ends in LF";
  }
  {
    ServeRun run = Start("person", "");
    EXPECT_EQ(TextOf(run.Cancel()), "context canceled");
  }
  {
    ServeRun run = Start("person", "");
    // With the reader gone before anything is written, the first answer hits a broken pipe. It has
    // to come back as an error of the run; a signal would end the whole test program.
    run.CloseOutput();
    run.Send(R"({"id":1,"method":"ping"})");
    EXPECT_THAT(TextOf(run.Finish()), HasSubstr("write: "));
  }
  {
    ServeRun run = Start("person", "");
    run.CloseOutput();
    // A tools/call takes another path than a ping, being carried out while a task reads on. The
    // failure to write its answer must end the run all the same.
    run.Send(R"({"id":1,"method":"tools/call","params":{"name":"nothing"}})");
    EXPECT_THAT(TextOf(run.Finish()), HasSubstr("write: ")) << "a call's answer, written after";
  }
}

TEST_F(ServeTest, ALineOver8MiBIsRefusedAndTheRunGoesOn) {
  ServeRun run = Start("person", "");
  // The id stands before the long name, so it can still be read from the beginning of the line
  // although the line is never held whole. The name alone fills the limit and the text around it
  // goes over.
  run.Send(R"({"jsonrpc":"2.0","id":"long","method":"tools/call","params":{"name":")" +
           std::string(kMaxLine, 'x') + R"("}})");
  EXPECT_EQ(run.Line(), R"({"error":{"code":-32600,"message":"invalid request: the line is )"
                        R"(longer than 8 MiB"},"id":"long","jsonrpc":"2.0"})");
  // One byte over the limit and nothing but blanks: there is no id to find, so the error carries
  // null.
  run.Send(std::string(kMaxLine + 1, ' '));
  EXPECT_EQ(run.Answer()["id"], nullptr);
  EXPECT_EQ(run.Ask(R"({"id":2,"method":"ping"})"),
            (Json{{"id", 2}, {"jsonrpc", "2.0"}, {"result", Json::object()}}));
  EXPECT_EQ(run.Finish(), nullptr);
}

// A tool "hold" whose calls wait until the test opens the gate or their context ends; each
// answers the argument n it was given.
class Gate {
 public:
  // The tool's function keeps a pointer to this gate, so the gate must outlive the server that
  // runs it. Each call counts itself in, waits for a pass and takes one. With two calls waiting,
  // Open(1) wakes both; the first to get the lock brings open_ back to 0 and the other waits on.
  Tool HoldTool() {
    Tool t{.Name = "hold", .Schema = Json::object()};
    t.call = [this](const base::Context& ctx, const conn&, const Args& args) {
      std::unique_lock lock(mu_);
      ++entered_;
      ++inside_;
      cv_.notify_all();
      // The wait comes back false when the call's context ended before a pass was free. That is
      // how a cancellation shows itself in this tool.
      const bool opened = base::Wait(cv_, lock, ctx, [&] { return open_ > 0; });
      // Done before the two ways out part, so that a cancelled call is no longer counted as inside
      // either.
      --inside_;
      if (!opened) {
        // Recorded under the same hold of the lock that lowered inside_. A test that has seen the
        // lower count through AwaitInside therefore finds the call in Ended as well.
        ended_.push_back(args.str("n"));
        cv_.notify_all();
        throw base::ContextError(ctx);
      }
      --open_;
      // Wakes AwaitInside, whose condition depends on the count lowered above.
      cv_.notify_all();
      return Json{{"n", args.str("n")}};
    };
    return t;
  }
  // Lets n calls waiting, or the next ones to come, go on.
  void Open(int n) {
    std::lock_guard lock(mu_);
    // Passes add up and stay until taken, so the gate can be opened ahead of the calls: after
    // Open(200) the next 200 calls go through without waiting.
    open_ += n;
    cv_.notify_all();
  }
  // Waits until n calls have entered the tool in all and `inside` wait in it now.
  bool AwaitInside(int entered, int inside) {
    std::unique_lock lock(mu_);
    // Both counts must match exactly, so one call too many fails as surely as one too few. The
    // deadline turns such a mismatch into false after 30 seconds instead of a test that hangs.
    return base::Wait(cv_, lock, base::Context().WithTimeout(kWithin),
                      [&] { return entered_ == entered && inside_ == inside; });
  }
  // The n of the calls whose context ended while they waited, in order.
  std::vector<std::string> Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  static constexpr auto kWithin = std::chrono::seconds(30);
  // Guards all the fields below. Server threads change them in the tool while the test thread
  // reads them.
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Grows only, so it also tells whether a refused call ever reached the tool; inside_ goes up and
  // down.
  int entered_ = 0;
  int inside_ = 0;
  // Passes given and not yet taken.
  int open_ = 0;
  std::vector<std::string> ended_;
};

// The id is pasted in as JSON text, so the caller chooses its type: 7 makes a number, and a string
// has to bring its own quotes.
std::string HoldCall(const std::string& id, int n) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"hold","arguments":{"n":)" + std::to_string(n) +
         "}}}";
}

// Carries no id of its own, which makes it a notification: the server sends nothing back, and a
// test can see its effect only through the gate or through the answers that follow.
std::string Cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
         R"(,"reason":"no longer wanted"}})";
}

// Runs the server's loop below Serve with the hold tool as its whole table and an empty connection
// record, so that no host takes part and the gate alone decides when a call ends.
class CallsTest : public ::testing::Test {
 protected:
  CallsTest()
      : run_([this](const base::Context& ctx, int in, int out) {
          serveTools(ctx, in, out, {gate_.HoldTool()}, conn{}, "", std::chrono::seconds(30));
        }) {}

  // The n an answer of the hold tool carries.
  static std::string N(const Json& answer) {
    return ReadTree(ContentText(answer), false).value("n", "");
  }

  // Declared before the run on purpose: members are destroyed in reverse order, so the run and its
  // calls are over before the gate they wait on goes away.
  Gate gate_;
  ServeRun run_;
};

TEST_F(CallsTest, APingIsAnsweredWhileACallRuns) {
  run_.Send(HoldCall("1", 1));
  // The call must be seen waiting before the ping is sent. Otherwise the ping's answer would not
  // show that it overtook a running call.
  ASSERT_TRUE(gate_.AwaitInside(1, 1));
  EXPECT_EQ(run_.Ask(R"({"id":2,"method":"ping"})")["id"], 2) << "answered before the call";
  EXPECT_EQ(run_.Ask(R"({"id":3,"method":"tools/list"})")["id"], 3);
  run_.Send(HoldCall("4", 4));
  ASSERT_TRUE(gate_.AwaitInside(2, 2)) << "the calls run side by side";
  gate_.Open(1);
  Json first = run_.Answer();
  gate_.Open(1);
  Json second = run_.Answer();
  // Which of the two waiting calls takes the first pass is up to the threads, so the ids are
  // compared as a set.
  std::set<Json> ids = {first["id"], second["id"]};
  EXPECT_EQ(ids, (std::set<Json>{1, 4}));
  // Each call was sent with n equal to its id, so this shows that an answer carries the result of
  // its own call and not that of the other.
  EXPECT_EQ(N(first), first["id"].dump());
  EXPECT_FALSE(first["result"].contains("isError"));
  EXPECT_EQ(run_.Finish(), nullptr);
}

TEST_F(CallsTest, ACancellationEndsItsCallWhichGoesUnanswered) {
  run_.Send(HoldCall(R"("a")", 1));
  run_.Send(HoldCall("7", 2));
  run_.Send(HoldCall("8", 3));
  // All three must be inside the tool first, since a call cancelled before it got there would
  // never be listed by Ended.
  ASSERT_TRUE(gate_.AwaitInside(3, 3));
  run_.Send(Cancel(R"("a")"));
  // Ids that are numbers match by value, so 7.0 ends the call sent as 7.
  run_.Send(Cancel("7.0"));  // the same number
  run_.Send(Cancel("9"));    // no call of its id runs
  // A string is not the number it spells: this leaves call 8 running, the one still inside below.
  run_.Send(Cancel(R"("8")"));
  run_.Send(R"({"method":"notifications/cancelled","params":{}})");
  ASSERT_TRUE(gate_.AwaitInside(3, 1));
  std::vector<std::string> ended = gate_.Ended();
  // The two calls end on threads of their own, in either order.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"1", "2"}));
  // Nothing was written for the cancelled calls: the next answers are the ping's and 8's.
  EXPECT_EQ(run_.Ask(R"({"id":10,"method":"ping"})")["id"], 10);
  gate_.Open(1);
  Json eight = run_.Answer();
  EXPECT_EQ(eight["id"], 8);
  EXPECT_EQ(N(eight), "3");
  // A cancellation of an answered call changes nothing; the id may be used again.
  run_.Send(Cancel("8"));
  gate_.Open(1);
  EXPECT_EQ(N(run_.Ask(HoldCall("8", 4))), "4");
  run_.CloseInput();
  EXPECT_EQ(run_.Rest(), "") << "nothing more was written";
  EXPECT_EQ(run_.Finish(), nullptr);
}

TEST_F(CallsTest, AtMost32CallsRunAtOnceAndARunningCallsIdIsNotTakenTwice) {
  for (int i = 1; i <= 32; ++i) run_.Send(HoldCall(std::to_string(i), i));
  ASSERT_TRUE(gate_.AwaitInside(32, 32));
  // The call over the limit is refused at once and not queued: the gate's entered count is 33
  // further down, made up of the first 32 and call 34.
  Json busy = run_.Ask(HoldCall("33", 33));
  EXPECT_EQ(busy["id"], 33);
  EXPECT_EQ(busy["result"]["isError"], true);
  EXPECT_EQ(ContentText(busy),
            "too many calls at once: 32 are running; call again once one of them has been "
            "answered");
  // The id is checked before the limit. With 32 calls running, id 5 is refused as taken and not as
  // one too many.
  EXPECT_EQ(run_.Ask(HoldCall("5", 5)).dump(),
            R"({"error":{"code":-32600,"message":"invalid request: a call of this id is still )"
            R"(running"},"id":5,"jsonrpc":"2.0"})");
  gate_.Open(1);
  const Json done = run_.Answer();
  ASSERT_TRUE(gate_.AwaitInside(32, 31));
  run_.Send(HoldCall("34", 34));
  ASSERT_TRUE(gate_.AwaitInside(33, 32)) << "a call has ended, so one more runs";
  // 31 of the first calls and call 34 are waiting, so 32 passes let all of them go.
  gate_.Open(32);
  std::set<std::string> answered = {done["id"].dump()};
  for (int i = 0; i < 32; ++i) answered.insert(run_.Answer()["id"].dump());
  // The one answer read earlier and these 32 make 33 different ids: 1 to 32 and 34. A call
  // answered twice would leave the set short.
  EXPECT_EQ(answered.size(), 33u);
  EXPECT_TRUE(answered.contains("34"));
  EXPECT_FALSE(answered.contains("33"));
  EXPECT_EQ(run_.Finish(), nullptr);
}

// A client may call again with an id as soon as it has read that id's answer.
TEST_F(CallsTest, AnAnsweredCallsIdIsFreeOnceItsAnswerIsRead) {
  // All passes are given beforehand, so every call returns at once and the next follows its answer
  // as closely as possible. The server has to free the id before the client can read the answer;
  // freed any later, a quick second call would now and then be refused as still running. The 200
  // rounds give that race a chance to show.
  gate_.Open(200);
  for (int i = 1; i <= 200; ++i) {
    Json a = run_.Ask(HoldCall("1", i));
    ASSERT_EQ(N(a), std::to_string(i)) << a.dump();
  }
  EXPECT_EQ(run_.Finish(), nullptr);
}

TEST_F(CallsTest, TheInputsEndWaitsForTheCallsStillRunningAndWritesTheirAnswers) {
  run_.SendBytes(HoldCall("1", 1));  // a last line without LF, read once the input ends
  run_.CloseInput();
  // The input has already ended when this call starts, as its line had no LF to complete it. The
  // server must neither drop it nor end before its answer is written.
  ASSERT_TRUE(gate_.AwaitInside(1, 1));
  gate_.Open(1);
  EXPECT_EQ(N(run_.Answer()), "1");
  EXPECT_EQ(run_.Finish(), nullptr);
  EXPECT_TRUE(gate_.Ended().empty()) << "the call was not cancelled";
}

TEST_F(CallsTest, TheRunsEndCancelsTheCallsStillRunning) {
  run_.Send(HoldCall("1", 1));
  run_.Send(HoldCall("2", 2));
  ASSERT_TRUE(gate_.AwaitInside(2, 2));
  EXPECT_EQ(TextOf(run_.Cancel()), "context canceled");
  // Read without waiting for the gate first: the run returns only after its cancelled calls have
  // ended, so the list is complete by now.
  std::vector<std::string> ended = gate_.Ended();
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"1", "2"}));
}

TEST(ProfilesTest, NamesAndAllowed) {
  EXPECT_THAT(
      Names("others"),
      ElementsAreArray(std::vector<std::string>{
          "add_subject_members", "chat_mark", "chat_reply", "chat_submit", "chat_topic_join",
          "chat_topic_leave", "chat_topic_retitle", "chat_update_card", "create_subject",
          "delete_project", "delete_subject", "edit_subject", "link_subject_chat",
          "remove_subject_member", "run_flow", "start_chat", "unlink_subject_chat"}));
  // Names sorts its result, so the order here is not that of the tool table: take_on comes last,
  // though it stands before the other own records of the secretary.
  EXPECT_THAT(Names("own"),
              ElementsAre("draft_flow", "draft_reply", "hand_back", "judge_candidate", "take_on"));
  EXPECT_THAT(Names("local"), ElementsAre("archive", "follow", "mark", "send", "shutdown",
                                          "start_session", "unarchive"));
  EXPECT_THAT(Names("handover"), ElementsAre("draft_handover"));
  // The secretary's set: the memory, device memory, memory editing and flow tools, its 34 own
  // records (archive, unarchive and sessions 10th, 11th and 21st), the card, core and skill
  // tools; then the automation tools.
  const std::vector<Tool> secretary = Tools("secretary");
  // Asserted, not merely expected, because the fixed positions below would reach past the end of a
  // shorter list.
  ASSERT_EQ(secretary.size(), 83u);
  EXPECT_EQ(secretary[26].Name, "take_on");
  // The places follow from the first own record at 26: the 10th is at 26 + 9 = 35, the 11th at 36,
  // the 21st at 46 and the 34th, the last, at 59. A tool added further up shifts all of these
  // numbers.
  EXPECT_EQ(secretary[35].Name, "archive");
  EXPECT_EQ(secretary[36].Name, "unarchive");
  EXPECT_EQ(secretary[46].Name, "sessions");
  EXPECT_EQ(secretary[59].Name, "chat_members");
  EXPECT_EQ(secretary[60].Name, "chat_update_card");
  EXPECT_EQ(secretary[76].Name, "automations");
  EXPECT_EQ(Tools("person").size(), 17u);
  EXPECT_THAT(Names("answer"), ElementsAre("respond"));
  EXPECT_THAT(Names("device_memory"),
              ElementsAre("forget_device_memory", "note_device_memory", "recall_device_memory"));
  // An unknown group gives an empty list and no error, unlike an unknown profile.
  EXPECT_TRUE(Names("no such group").empty());
  const std::vector<std::string> all = Names("");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // Equal sizes show that asking for all groups leaves out no tool, not even one whose group is
  // not tried above.
  EXPECT_EQ(all.size(), Tools("secretary").size());
  EXPECT_THAT(Allowed("session"), ElementsAreArray(std::vector<std::string>{"automation_runs",
                                                                            "automations",
                                                                            "chat",
                                                                            "chat_members",
                                                                            "chat_topic",
                                                                            "chats",
                                                                            "check_flow",
                                                                            "context",
                                                                            "flow_run",
                                                                            "flow_runs",
                                                                            "flows",
                                                                            "hand_back_message",
                                                                            "harnesses",
                                                                            "list_memories",
                                                                            "list_sessions",
                                                                            "memory_injections",
                                                                            "memory_reviews",
                                                                            "read_automation",
                                                                            "read_flow",
                                                                            "read_memory",
                                                                            "read_session",
                                                                            "read_skill",
                                                                            "recall_memory",
                                                                            "skills",
                                                                            "subject_sessions",
                                                                            "wait"}));
  EXPECT_TRUE(Allowed("person").empty());
  EXPECT_TRUE(Allowed("secretary").empty());
  for (const char* known : {"session", "person", "secretary"}) EXPECT_TRUE(KnownProfile(known));
  // Profile names are compared exactly, with no folding of case.
  EXPECT_FALSE(KnownProfile("Session"));
}

TEST(ProfilesTest, OwnSessionRefusesOutsideASessionAndKeepsTheRecord) {
  Tool t{.Name = "x", .Group = "g", .Description = "d", .Schema = Json::object(), .Unasked = true};
  int ran = 0;
  t.call = [&](const base::Context&, const conn&, const Args&) {
    ++ran;
    return Json("ran");
  };
  // The wrapper replaces only what a call does. The name, the group and the mark for running
  // unasked must pass through, since listing, Names and Allowed depend on them.
  Tool guarded = ownSession(t);
  EXPECT_EQ(guarded.Name, "x");
  EXPECT_EQ(guarded.Group, "g");
  EXPECT_TRUE(guarded.Unasked);
  const Json none = Json::object();
  // An empty session in the connection record means that the server runs outside a session. The
  // guard throws before it reaches the tool's own function, which the count of 0 below confirms.
  EXPECT_THROW(guarded.call(base::Context(), conn{}, Args(none)), base::Error);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(guarded.call(base::Context(), conn{.session = "se_1"}, Args(none)), "ran");
}

}  // namespace
}  // namespace quav::mcp
