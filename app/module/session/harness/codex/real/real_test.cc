// The agent program `codex` itself, against the scripted Responses server. The first tests speak
// its app-server protocol directly and pin what the adapter relies on: the handshake, streamed
// replies, command approvals and the answers it takes, interrupts, resumed threads, model
// errors and tool servers' variables. The others run the adapter on the program over a line
// channel, as the session service does: the handshake, a streamed reply, a command approval
// allowed and denied, an interrupt during a held reply, a resumed thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/httpclient/test_server.h"
#include "app/module/session/harness/codex/codex.h"
#include "app/module/session/harness/codex/json.h"
#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/codex/testing/responses_server.h"
#include "app/module/session/harness/fixture/program_channel.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"

namespace quav::session::harness::codex {
namespace {

namespace fs = std::filesystem;
using fixture::FileText;
using fixture::IndexOf;
using fixture::kProgramWait;
using fixture::ProgramChannel;
using fixture::ProgramLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ResponsesServer;
using ::testing::StartsWith;

// A home and a working folder of their own for one conversation of the program.
struct Place {
  // The program retries a cut stream `stream_retries` times, a failed request never.
  Place(const std::string& root, const ResponsesServer& server, int stream_retries = 0)
      : root(root), home(root + "/home"), codex_home(root + "/home/.codex"), dir(root + "/work") {
    fs::create_directories(codex_home);
    fs::create_directories(dir);
    std::ofstream(codex_home + "/config.toml") << server.Config(0, stream_retries);
  }
  // The program's whole environment.
  std::vector<std::string> Env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home,
                                    "CODEX_HOME=" + codex_home, "TMPDIR=" + root,
                                    std::string(testing::kKeyVariable) + "=" + testing::kKey};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  std::string root, home, codex_home, dir;
};

// What a line is, for reading a run's lines in order: "reply:<id>" for a reply, else its method.
std::string KindOf(const Json& line) {
  if (line.contains("method")) return line.value("method", "");
  return "reply:" + line.value("id", Json()).dump();
}

// One run of the program spoken to in its own protocol.
class Raw {
 public:
  Raw(const Place& place, const std::vector<std::string>& args = {},
      const std::vector<std::string>& env = {})
      : place_(place) {
    std::vector<std::string> argv = {QUAV_CODEX_PROGRAM, "app-server"};
    argv.insert(argv.end(), args.begin(), args.end());
    lines_ = std::make_unique<ProgramLines>(argv, place.Env(env), place.dir, place.root + "/stderr",
                                            KindOf);
  }

  // Sends a request; gives its id.
  int64_t Request(const std::string& method, Json params) {
    Json j = Json::object();
    j["jsonrpc"] = "2.0";
    j["id"] = ++next_;
    j["method"] = method;
    j["params"] = std::move(params);
    lines_->Send(j);
    return next_;
  }
  // Answers a request of the program.
  void Answer(const Json& id, Json result) {
    Json j = Json::object();
    j["jsonrpc"] = "2.0";
    j["id"] = id;
    j["result"] = std::move(result);
    lines_->Send(j);
  }

  // Reads lines until one of the kind (as KindOf gives it) that matches `also` comes; gives it,
  // or nothing (with a failure naming what came) when the program ends or the wait runs out.
  std::optional<Json> Until(const std::string& kind,
                            const std::function<bool(const Json&)>& also = nullptr) {
    return lines_->Until(
        [&](const std::string& k, const Json& j) { return k == kind && (!also || also(j)); }, kind);
  }
  std::optional<Json> Reply(int64_t id) { return Until("reply:" + std::to_string(id)); }
  // The line that ends a turn.
  std::optional<Json> TurnCompleted() { return Until("turn/completed"); }

  // The adapter's handshake and a new thread in mode "ask"; gives the thread reply's result.
  Json Handshake(const std::string& resume = "") {
    Json init = Json::parse(R"({"clientInfo":{"name":"quav","title":"quav","version":"1"},
                                "capabilities":{}})");
    std::optional<Json> r = Reply(Request("initialize", init));
    if (!r) return {};
    EXPECT_TRUE((*r)["result"].contains("userAgent")) << r->dump();
    lines_->Send(std::string_view(R"({"jsonrpc":"2.0","method":"initialized"})"));
    Json p = Json::parse(R"({"approvalPolicy":"untrusted","sandbox":"danger-full-access",
                             "approvalsReviewer":"user"})");
    p["cwd"] = place_.dir;
    if (!resume.empty()) {
      p["threadId"] = resume;
      p["excludeTurns"] = true;
    }
    r = Reply(Request(resume.empty() ? "thread/start" : "thread/resume", p));
    if (!r) return {};
    EXPECT_TRUE(r->contains("result")) << r->dump();
    thread_ = (*r)["result"]["thread"].value("id", "");
    return (*r)["result"];
  }

  // Starts a turn of one text; gives the turn start's reply.
  Json Say(const std::string& text) {
    Json p = Json::parse(R"({"approvalPolicy":"untrusted","approvalsReviewer":"user",
                             "sandboxPolicy":{"type":"dangerFullAccess"}})");
    p["threadId"] = thread_;
    p["input"] = Json::array();
    Json t = Json::object();
    t["type"] = "text";
    t["text"] = text;
    p["input"].push_back(t);
    std::optional<Json> r = Reply(Request("turn/start", p));
    return r ? *r : Json();
  }

  const std::string& thread() const { return thread_; }
  const std::vector<Json>& All() const { return lines_->All(); }
  const std::vector<std::string>& Kinds() const { return lines_->Kinds(); }

  // Ends the run as the adapter does at close: the input ends and the program leaves.
  int Close() { return lines_->Close(); }

 private:
  const Place& place_;
  std::unique_ptr<ProgramLines> lines_;
  int64_t next_ = 0;
  std::string thread_;
};

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture::Installed("codex", QUAV_CODEX_VERSION, QUAV_CODEX_PROGRAM));
  }

  std::unique_ptr<Place> NewPlace(const char* name, int stream_retries = 0) {
    return std::make_unique<Place>(tmp_.path() + "/" + name, server_, stream_retries);
  }

  // The program asked the server for nothing but the conversation.
  void OnlyTheConversation() {
    for (const httpclient::testing::Exchange& e : server_.Exchanges()) {
      EXPECT_EQ(e.method + " " + e.target, "POST /v1/responses");
    }
  }

  base::TempDir tmp_{"quav-codex-real"};
  ResponsesServer server_;
};

TEST_F(RealProgram, RawStreamedTurnRepliesThenStartsThenStreamsAndCompletes) {
  server_.Add(testing::Text("Hello there!", 3));
  auto place = NewPlace("run");
  Raw run(*place);
  Json thread = run.Handshake();
  const std::string id = run.thread();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(thread["thread"]["cliVersion"], QUAV_CODEX_VERSION);
  EXPECT_EQ(thread["model"], testing::kModel);
  EXPECT_EQ(thread["approvalPolicy"], "untrusted");
  EXPECT_EQ(thread["sandbox"]["type"], "dangerFullAccess");
  // The rollout lies where the adapter looks for it, named with the thread's id.
  const std::string path = thread["thread"]["path"];
  EXPECT_THAT(path, StartsWith(place->codex_home + "/sessions/"));
  EXPECT_THAT(fs::path(path).filename().string(), StartsWith("rollout-"));
  EXPECT_THAT(path, HasSubstr(id));

  Json started = run.Say("hi");
  const std::string turn = started["result"]["turn"].value("id", "");
  ASSERT_FALSE(turn.empty()) << started.dump();
  std::optional<Json> done = run.TurnCompleted();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["threadId"], id);
  EXPECT_EQ((*done)["params"]["turn"]["id"], turn);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "completed");

  std::vector<std::string> deltas;
  std::string completed;
  for (const Json& j : run.All()) {
    const Json& p = j.value("params", Json::object());
    if (KindOf(j) == "turn/started") {
      // The turn's id is only inside "turn".
      EXPECT_EQ(p["turn"]["id"], turn);
      EXPECT_FALSE(p.contains("turnId"));
    }
    if (KindOf(j) == "item/agentMessage/delta") {
      EXPECT_EQ(p["turnId"], turn);
      EXPECT_EQ(p["itemId"], "msg_1");
      deltas.push_back(p["delta"]);
    }
    if (KindOf(j) == "item/completed" && p["item"]["type"] == "agentMessage") {
      completed = p["item"]["text"];
      EXPECT_EQ(p["item"]["id"], "msg_1");
    }
    if (KindOf(j) == "thread/tokenUsage/updated") {
      EXPECT_EQ(p["tokenUsage"]["last"]["totalTokens"], 15);
      EXPECT_EQ(p["tokenUsage"]["last"]["outputTokens"], 5);
    }
  }
  EXPECT_THAT(deltas, ElementsAre("Hell", "o th", "ere!"));
  EXPECT_EQ(completed, "Hello there!");
  // The reply to turn/start comes before the turn's own notifications.
  const std::vector<std::string>& kinds = run.Kinds();
  EXPECT_LT(IndexOf(kinds, "reply:3"), IndexOf(kinds, "turn/started"));
  EXPECT_LT(IndexOf(kinds, "turn/started"), IndexOf(kinds, "item/agentMessage/delta"));
  EXPECT_LT(IndexOf(kinds, "thread/tokenUsage/updated"), IndexOf(kinds, "turn/completed"));

  std::vector<testing::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model, testing::kModel);
  EXPECT_THAT(requests[0].Said(), ElementsAre("user: hi"));
  EXPECT_EQ(server_.Unscripted(), 0);
  OnlyTheConversation();
  EXPECT_EQ(run.Close(), 0);
}

TEST_F(RealProgram, RawCommandApprovalTakesAcceptDeclineAndCancel) {
  struct Case {
    const char* decision;
    bool ran;
    const char* item_status;
    const char* turn_status;
  };
  const std::vector<Case> cases = {
      {"accept", true, "completed", "completed"},
      // Not among the decisions the request offers, yet taken: the turn goes on.
      {"decline", false, "declined", "completed"},
      // Ends the turn.
      {"cancel", false, nullptr, "interrupted"},
  };
  auto place = NewPlace("run");
  Raw run(*place);
  run.Handshake();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    const std::string file = std::string("ran-") + c.decision + ".txt";
    const std::string command = "echo quav-ran > " + file;
    server_.Add(testing::Command(command, "Finished."));
    const size_t before = server_.Requests().size();
    run.Say("write the file");

    std::optional<Json> ask = run.Until("item/commandExecution/requestApproval");
    ASSERT_TRUE(ask);
    const Json& p = (*ask)["params"];
    EXPECT_TRUE((*ask)["id"].is_number_integer()) << ask->dump();
    EXPECT_EQ(p["threadId"], run.thread());
    EXPECT_EQ(p["kind"], "command");
    EXPECT_THAT(p.value("command", ""), HasSubstr(command));
    EXPECT_EQ(p["cwd"], place->dir);
    ASSERT_EQ(p["commandActions"].size(), 1u);
    EXPECT_EQ(p["commandActions"][0]["command"], command);
    const std::string item = p["itemId"];
    // The program told of the command's item before it asked.
    bool seen = false;
    for (const Json& j : run.All()) {
      seen = seen || (KindOf(j) == "item/started" && j["params"]["item"]["id"] == item &&
                      j["params"]["item"]["type"] == "commandExecution");
    }
    EXPECT_TRUE(seen);

    Json answer = Json::object();
    answer["decision"] = c.decision;
    run.Answer((*ask)["id"], answer);
    std::optional<Json> resolved = run.Until("serverRequest/resolved");
    ASSERT_TRUE(resolved);
    EXPECT_EQ((*resolved)["params"]["requestId"], (*ask)["id"]);
    std::optional<Json> done = run.TurnCompleted();
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["params"]["turn"]["status"], c.turn_status);
    if (c.item_status) {
      bool reported = false;
      for (const Json& j : run.All()) {
        if (KindOf(j) == "item/completed" && j["params"]["item"]["id"] == item) {
          EXPECT_EQ(j["params"]["item"]["status"], c.item_status);
          reported = true;
        }
      }
      EXPECT_TRUE(reported);
    }
    EXPECT_EQ(fs::exists(place->dir + "/" + file), c.ran);

    std::vector<testing::Request> requests = server_.Requests();
    if (std::string(c.decision) == "cancel") {
      // Nothing more went to the model; its answer after the command is left over.
      EXPECT_EQ(requests.size(), before + 1);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 2);
    const testing::Item* output = requests.back().OutputOf(item);
    ASSERT_NE(output, nullptr);
    if (c.ran) {
      EXPECT_EQ(FileText(place->dir + "/" + file), "quav-ran\n");
    } else {
      EXPECT_THAT(output->output, HasSubstr("rejected by user"));
    }
  }
  EXPECT_EQ(run.Close(), 0);
}

TEST_F(RealProgram, RawInterruptDuringAHeldReplyEndsTheTurnAndTheNextRuns) {
  server_.Add(testing::Held(testing::Text("too late", 1)));
  server_.Add(testing::Text("Next answer.", 2));
  auto place = NewPlace("run");
  Raw run(*place);
  run.Handshake();
  const std::string turn = run.Say("take your time")["result"]["turn"].value("id", "");
  ASSERT_TRUE(server_.WaitHeld(base::Context().WithTimeout(kProgramWait)));

  Json p = Json::object();
  p["threadId"] = run.thread();
  p["turnId"] = turn;
  std::optional<Json> acked = run.Reply(run.Request("turn/interrupt", p));
  ASSERT_TRUE(acked);
  EXPECT_EQ((*acked)["result"], Json::object());
  std::optional<Json> done = run.TurnCompleted();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["turn"]["id"], turn);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "interrupted");
  server_.Release();

  run.Say("and now?");
  done = run.TurnCompleted();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "completed");
  for (const Json& j : run.All()) {
    if (KindOf(j) == "item/completed" && j["params"]["item"]["type"] == "agentMessage") {
      EXPECT_EQ(j["params"]["item"]["text"], "Next answer.");
    }
  }
  // An interrupt of a turn that has ended is refused.
  std::optional<Json> late = run.Reply(run.Request("turn/interrupt", p));
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["error"]["code"], -32600);
  EXPECT_EQ((*late)["error"]["message"], "no active turn to interrupt");
  EXPECT_EQ(run.Close(), 0);
}

TEST_F(RealProgram, RawResumedThreadCarriesTheEarlierTurns) {
  server_.Add(testing::Text("Noted: 42.", 2));
  server_.Add(testing::Text("It was 42.", 2));
  auto place = NewPlace("run");
  std::string id;
  {
    Raw first(*place);
    first.Handshake();
    id = first.thread();
    first.Say("remember the number 42");
    ASSERT_TRUE(first.TurnCompleted());
    EXPECT_EQ(first.Close(), 0);
  }
  Raw second(*place);
  Json resumed = second.Handshake(id);
  EXPECT_EQ(resumed["thread"]["id"], id);
  EXPECT_EQ(resumed["approvalPolicy"], "untrusted");
  second.Say("which number was it?");
  std::optional<Json> done = second.TurnCompleted();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "completed");

  std::vector<testing::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].Said(),
              ElementsAre("user: remember the number 42", "assistant: Noted: 42.",
                          "user: which number was it?"));

  // A thread the program keeps no rollout of.
  Json p = Json::object();
  p["threadId"] = "01a28000-0000-7000-8000-000000000000";
  p["excludeTurns"] = true;
  std::optional<Json> gone = second.Reply(second.Request("thread/resume", p));
  ASSERT_TRUE(gone);
  EXPECT_THAT((*gone)["error"].value("message", ""), HasSubstr("no rollout found"));
  EXPECT_EQ(second.Close(), 0);
}

TEST_F(RealProgram, RawModelErrorsEndOrRetryTheTurn) {
  // A cut stream is retried when retries are allowed, saying so, and the retry's answer
  // completes the turn.
  server_.Add(testing::Cut());
  server_.Add(testing::Text("Recovered.", 1));
  {
    auto place = NewPlace("retried", 1);
    Raw run(*place);
    run.Handshake();
    run.Say("first");
    std::optional<Json> retrying = run.Until("error");
    ASSERT_TRUE(retrying);
    const Json& p = (*retrying)["params"];
    EXPECT_TRUE(p["willRetry"].get<bool>());
    EXPECT_TRUE(p["turnId"].is_string());
    EXPECT_EQ(p["error"]["message"], "Reconnecting... 1/1");
    EXPECT_TRUE(p["error"]["codexErrorInfo"].contains("responseStreamDisconnected"));
    std::optional<Json> done = run.TurnCompleted();
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["params"]["turn"]["status"], "completed");
    EXPECT_EQ(server_.Requests().size(), 2u);
    EXPECT_EQ(run.Close(), 0);
  }

  // Without retries a refused key ends the turn at once, told first as an error that is not
  // retried.
  server_.Add(
      testing::Failure(401, R"({"error":{"message":"bad key","type":"invalid_request_error"}})"));
  auto place = NewPlace("failed");
  Raw run(*place);
  run.Handshake();
  run.Say("second");
  std::optional<Json> failed = run.TurnCompleted();
  ASSERT_TRUE(failed);
  const Json& turn = (*failed)["params"]["turn"];
  EXPECT_EQ(turn["status"], "failed");
  EXPECT_THAT(turn["error"].value("message", ""), HasSubstr("401"));
  EXPECT_THAT(turn["error"].value("message", ""), HasSubstr("bad key"));
  EXPECT_EQ(turn["error"]["codexErrorInfo"]["httpConnectionFailed"]["httpStatusCode"], 401);
  std::optional<Json> told;
  for (const Json& j : run.All()) {
    if (KindOf(j) == "error") told = j;
  }
  ASSERT_TRUE(told);
  EXPECT_FALSE((*told)["params"]["willRetry"].get<bool>());
  EXPECT_EQ((*told)["params"]["error"], turn["error"]);
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(server_.Unscripted(), 0);
  EXPECT_EQ(run.Close(), 0);
}

// The adapter passes a tool server's variables by name, through the program's environment,
// rather than on its command line.
TEST_F(RealProgram, RawToolServerGetsTheVariablesNamedInEnvVars) {
  auto place = NewPlace("run");
  const std::string out = place->root + "/server-env";
  Raw run(*place,
          {"-c", R"(mcp_servers.probe.command="/bin/sh")", "-c",
           R"(mcp_servers.probe.args=["-c", "env > )" + out + R"("])", "-c",
           R"(mcp_servers.probe.env_vars=["QUAV_PROBE", "QUAV_UNSET"])", "-c",
           R"(mcp_servers.probe.env={QUAV_INLINE = "inline"})"},
          {"QUAV_PROBE=probe-value", "QUAV_OTHER=other-value"});
  run.Handshake();
  // The server only writes its environment and leaves, so its start fails.
  ASSERT_TRUE(run.Until("mcpServer/startupStatus/updated",
                        [](const Json& j) { return j["params"]["status"] == "failed"; }));
  const std::string env = FileText(out);
  EXPECT_THAT(env, HasSubstr("QUAV_PROBE=probe-value\n"));
  EXPECT_THAT(env, HasSubstr("QUAV_INLINE=inline\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("QUAV_OTHER")));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("QUAV_UNSET")));
  EXPECT_EQ(run.Close(), 0);
}

// ---- the adapter on the program ----

// One run of the adapter on the program, opened as the session service opens it: the run on
// its channel first, then the program started with the run's arguments.
class AdapterRun {
 public:
  AdapterRun(Adapter& adapter, const Place& place, RunSpec spec) {
    channel_ = std::make_shared<ProgramChannel>();
    spec.Channel = channel_;
    spec.WorkingDir = place.dir;
    spec.Env = {{"CODEX_HOME", place.codex_home}};
    run_ = adapter.Open(base::Context(), spec);
    obs_ = run_->Observations();
    std::vector<std::string> argv = {QUAV_CODEX_PROGRAM};
    for (const std::string& a : run_->Args()) argv.push_back(a);
    channel_->Start(argv, place.Env(), place.dir, place.root + "/stderr");
  }
  ~AdapterRun() { Close(); }

  Run& run() { return *run_; }

  // Reads observations until one of the kind that matches `also` comes; gives it, or nothing
  // (with a failure naming what came) when the wait runs out.
  std::optional<Observation> Until(ObservationKind kind,
                                   const std::function<bool(const Observation&)>& also = nullptr) {
    const base::Context ctx = base::Context().WithTimeout(kProgramWait);
    for (;;) {
      std::optional<Observation> o = obs_.Recv(ctx);
      if (!o) {
        ADD_FAILURE() << "no " << KindName(kind) << " came; the run said:\n"
                      << Seen() << "the program's standard error:\n"
                      << channel_->StandardError();
        return std::nullopt;
      }
      seen_.push_back(*o);
      if (o->Kind == kind && (!also || also(*o))) return o;
    }
  }

  // The observations read so far, from the `from`th on.
  std::vector<Observation> Seen(size_t from) const {
    return {seen_.begin() + static_cast<ptrdiff_t>(std::min(from, seen_.size())), seen_.end()};
  }
  size_t Count() const { return seen_.size(); }

  void Submit(const std::string& text, std::optional<harness::Memory> memory = std::nullopt) {
    Input in;
    in.Text = text;
    in.Memory = std::move(memory);
    run_->Submit(base::Context().WithTimeout(kProgramWait), in);
  }

  // Ends the run as the session service does: the run closes, the program's input ends and it
  // leaves.
  void Close() {
    if (closed_) return;
    closed_ = true;
    run_->Close();
    fixture::Leave(*channel_);
  }

 private:
  std::string Seen() const {
    std::string out;
    for (const Observation& o : seen_) {
      out += "  " + KindName(o.Kind) + " " + o.TurnID + " " + o.Text + o.Error + "\n";
    }
    return out;
  }

  std::shared_ptr<ProgramChannel> channel_;
  std::shared_ptr<Run> run_;
  Receiver<Observation> obs_;
  std::vector<Observation> seen_;
  bool closed_ = false;
};

class RealAdapter : public RealProgram {
 protected:
  RealAdapter() {
    // No wait of a run ends by the clock: the tests' own bounds end a wait for the program.
    adapter_.Now = &clock_;
  }

  std::unique_ptr<AdapterRun> Open(const Place& place, RunSpec spec = {}) {
    if (spec.Mode.empty()) spec.Mode = "ask";
    return std::make_unique<AdapterRun>(adapter_, place, std::move(spec));
  }

  // The warnings a run gave, but the one about the sandbox helper that every start here gives.
  static std::vector<std::string> Warnings(const std::vector<Observation>& os) {
    std::vector<std::string> out;
    for (const Observation& o : os) {
      if (o.Kind == KindWarning && o.Text.find("bubblewrap") == std::string::npos) {
        out.push_back(o.Text);
      }
    }
    return out;
  }

  // The texts the run gave a message, in order.
  static std::vector<std::string> TextsOf(const std::vector<Observation>& os,
                                          const std::string& message) {
    std::vector<std::string> out;
    for (const Observation& o : os) {
      if (o.Kind == KindMessage && o.MessageID == message) out.push_back(o.Text);
    }
    return out;
  }

  base::FakeTime clock_{base::FromUnixMilli(1'800'000'000'000)};
  Adapter adapter_;
};

std::vector<ObservationKind> KindsBut(const std::vector<Observation>& os, ObservationKind but) {
  std::vector<ObservationKind> out;
  for (const Observation& o : os) {
    if (o.Kind != but) out.push_back(o.Kind);
  }
  return out;
}

TEST_F(RealAdapter, HandshakeOpensAThreadAndTellsItsSettings) {
  auto place = NewPlace("run");
  auto run = Open(*place);
  EXPECT_THAT(run->run().Args(), ElementsAre("app-server"));
  ASSERT_TRUE(run->Until(KindReady));
  std::vector<Observation> opening = run->Seen(0);
  EXPECT_THAT(KindsBut(opening, KindWarning),
              ElementsAre(KindConversation, KindSettings, KindGoal, KindReady));
  EXPECT_THAT(Warnings(opening), ::testing::IsEmpty());
  for (const Observation& o : opening) {
    if (o.Kind == KindConversation) {
      EXPECT_EQ(o.Conversation.size(), 36u) << o.Conversation;
    }
    if (o.Kind == KindSettings) {
      EXPECT_EQ(o.Version, QUAV_CODEX_VERSION);
      EXPECT_EQ(o.Model, testing::kModel);
      EXPECT_EQ(o.Mode, "untrusted/danger-full-access");
    }
    if (o.Kind == KindGoal) {
      EXPECT_FALSE(o.Goal.has_value());
    }
  }
  run->Close();
  OnlyTheConversation();
}

TEST_F(RealAdapter, StreamedReplyGrowsOneMessageAndEndsTheTurn) {
  server_.Add(testing::Text("Hello there!", 3));
  auto place = NewPlace("run");
  auto run = Open(*place);
  ASSERT_TRUE(run->Until(KindReady));
  const size_t from = run->Count();
  run->Submit("hi");
  std::optional<Observation> ended = run->Until(KindTurnEnded);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(run->Until(KindReady));
  // The program lists its commands once the run is ready, at a moment of its own: the list may
  // come before the turn, in it or after it. The turn itself begins with its opening.
  std::vector<Observation> turn;
  for (Observation& o : run->Seen(from)) {
    if (o.Kind != KindCommands) turn.push_back(std::move(o));
  }
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn.front().Kind, KindTurnOpened);
  EXPECT_EQ(turn.front().TurnID, "t1");
  EXPECT_EQ(turn.front().Source, SourcePerson);

  // Every delta re-sends the whole text so far (updates still queued fold into the newest);
  // the end sends it once more, final.
  std::vector<std::string> texts = TextsOf(turn, "t1/msg_1");
  ASSERT_GE(texts.size(), 2u);
  for (size_t i = 1; i < texts.size(); ++i) {
    EXPECT_TRUE(texts[i].starts_with(texts[i - 1])) << texts[i - 1] << " then " << texts[i];
  }
  EXPECT_EQ(texts.back(), "Hello there!");
  for (const Observation& o : turn) {
    if (o.Kind == KindMessage) {
      EXPECT_EQ(o.TurnID, "t1");
    }
  }
  const Observation* last = nullptr;
  for (const Observation& o : turn) {
    if (o.Kind == KindMessage) last = &o;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->Final);

  EXPECT_EQ(ended->TurnID, "t1");
  EXPECT_EQ(ended->End, EndCompleted);
  EXPECT_FALSE(ended->NativeTurn.empty());
  ASSERT_TRUE(ended->Usage.has_value());
  EXPECT_EQ(ended->Usage->Input, 10);
  EXPECT_EQ(ended->Usage->Output, 5);
  EXPECT_FALSE(ended->Usage->Partial);
  EXPECT_THAT(Warnings(turn), ::testing::IsEmpty());

  std::vector<testing::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Said(), ElementsAre("user: hi"));
  run->Close();
}

TEST_F(RealAdapter, CommandApprovalAllowedThenDenied) {
  struct Case {
    const char* choice;
    bool ran;
    const char* tool_status;
  };
  const std::vector<Case> cases = {{"allow", true, "completed"}, {"deny", false, "stopped"}};
  auto place = NewPlace("run");
  auto run = Open(*place);
  ASSERT_TRUE(run->Until(KindReady));
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    const std::string file = std::string("ran-") + c.choice + ".txt";
    const std::string command = "echo quav-ran > " + file;
    server_.Add(testing::Command(command, "Finished."));
    const size_t from = run->Count();
    run->Submit("write the file");
    const std::string id = "t" + std::to_string(++turn);

    std::optional<Observation> held = run->Until(KindHeld);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->TurnID, id);
    EXPECT_THAT(held->RequestID, StartsWith("q"));
    EXPECT_EQ(held->RequestKind, "permission");
    EXPECT_THAT(held->Text, StartsWith("Run: "));
    EXPECT_THAT(held->Text, HasSubstr(command));
    EXPECT_THAT(held->Choices, ElementsAre("allow", "deny", "deny_stop"));
    ASSERT_TRUE(held->Detail.has_value());
    EXPECT_EQ(held->Detail->Tool, "commandExecution");
    EXPECT_EQ(held->Detail->Dir, place->dir);
    EXPECT_THAT(held->Detail->Command, HasSubstr(command));
    EXPECT_THAT(held->Detail->Actions, ElementsAre("unknown"));

    harness::Answer answer;
    answer.Choice = c.choice;
    run->run().Respond(base::Context().WithTimeout(kProgramWait), held->RequestID, answer);
    std::optional<Observation> resolved = run->Until(KindResolved);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->RequestID, held->RequestID);
    EXPECT_EQ(resolved->TurnID, id);
    std::optional<Observation> ended = run->Until(KindTurnEnded);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->End, EndCompleted);
    ASSERT_TRUE(run->Until(KindReady));

    std::vector<Observation> seen = run->Seen(from);
    std::optional<harness::Tool> tool;
    for (const Observation& o : seen) {
      if (o.Kind == KindTool && o.Tool) tool = o.Tool;
    }
    ASSERT_TRUE(tool.has_value());
    EXPECT_EQ(tool->Name, "commandExecution");
    EXPECT_EQ(tool->Summary, command);
    EXPECT_EQ(tool->Status, c.tool_status);
    EXPECT_EQ(fs::exists(place->dir + "/" + file), c.ran);
    std::vector<std::string> said;
    for (const Observation& o : seen) {
      if (o.Kind == KindMessage && o.Final) said.push_back(o.Text);
    }
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "Finished.");
    // The request was answered and is open no more.
    EXPECT_TRUE(base::Throws(
        [&] {
          run->run().Respond(base::Context().WithTimeout(kProgramWait), held->RequestID, answer);
        },
        ErrNoOpenRequest));

    // The model was told this call's outcome.
    std::vector<testing::Request> requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    const testing::Item* output = requests.back().OutputOf(tool->ID);
    ASSERT_NE(output, nullptr) << tool->ID;
    if (!c.ran) {
      EXPECT_THAT(output->output, HasSubstr("rejected by user"));
    }
  }
  EXPECT_EQ(server_.Unscripted(), 0);
  run->Close();
}

TEST_F(RealAdapter, InterruptDuringAHeldReplyStopsTheTurnAndTheNextRuns) {
  server_.Add(testing::Held(testing::Text("too late", 1)));
  server_.Add(testing::Text("Next answer.", 2));
  auto place = NewPlace("run");
  auto run = Open(*place);
  ASSERT_TRUE(run->Until(KindReady));
  // A memory block is reported taken once the program confirmed the turn, so the turn can be
  // stopped from then on.
  harness::Memory memory;
  memory.Text = "The person likes short answers.";
  memory.InjectionID = "inj-1";
  memory.Refs = {"m1"};
  run->Submit("take your time", memory);
  std::optional<Observation> taken = run->Until(KindInjection);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->InjectionID, "inj-1");
  ASSERT_TRUE(server_.WaitHeld(base::Context().WithTimeout(kProgramWait)));

  auto* stopper = dynamic_cast<Interrupter*>(&run->run());
  ASSERT_NE(stopper, nullptr);
  stopper->Interrupt(base::Context().WithTimeout(kProgramWait));
  std::optional<Observation> failed = run->Until(KindTurnFailed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->TurnID, "t1");
  EXPECT_EQ(failed->End, EndStopped);
  EXPECT_EQ(failed->Error, "interrupted");
  ASSERT_TRUE(run->Until(KindReady));
  server_.Release();

  const size_t from = run->Count();
  run->Submit("and now?");
  std::optional<Observation> ended = run->Until(KindTurnEnded);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->TurnID, "t2");
  for (const Observation& o : run->Seen(0)) {
    if (o.Kind == KindMessage) {
      EXPECT_NE(o.Text, "too late");
    }
  }
  std::vector<std::string> texts = TextsOf(run->Seen(from), "t2/msg_2");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Next answer.");
  // Nothing runs now.
  EXPECT_TRUE(base::Throws([&] { stopper->Interrupt(base::Context().WithTimeout(kProgramWait)); },
                           ErrNoTurn));
  run->Close();
}

TEST_F(RealAdapter, ResumedThreadGoesOnWithTheEarlierTurns) {
  server_.Add(testing::Text("Noted: 42.", 2));
  server_.Add(testing::Text("It was 42.", 2));
  auto place = NewPlace("run");
  std::string id;
  {
    auto first = Open(*place);
    std::optional<Observation> conv = first->Until(KindConversation);
    ASSERT_TRUE(conv);
    id = conv->Conversation;
    ASSERT_TRUE(first->Until(KindReady));
    first->Submit("remember the number 42");
    ASSERT_TRUE(first->Until(KindTurnEnded));
    first->Close();
  }
  StringMap env = {{"CODEX_HOME", place->codex_home}};
  EXPECT_TRUE(kept(env, place->dir, id));

  RunSpec spec;
  spec.Resume = id;
  auto second = Open(*place, spec);
  ASSERT_TRUE(second->Until(KindReady));
  std::vector<Observation> opening = second->Seen(0);
  // The same thread goes on. Its goal is read before the resume, and the program tells that
  // it has none once more after it; neither reports a goal.
  std::vector<Observation> goals;
  std::vector<ObservationKind> rest;
  for (const Observation& o : opening) {
    if (o.Kind == KindGoal) goals.push_back(o);
    if (o.Kind != KindGoal && o.Kind != KindWarning) rest.push_back(o.Kind);
    if (o.Kind == KindConversation) {
      EXPECT_EQ(o.Conversation, id);
    }
  }
  EXPECT_THAT(rest, ElementsAre(KindConversation, KindSettings, KindReady));
  ASSERT_FALSE(goals.empty());
  for (const Observation& g : goals) EXPECT_FALSE(g.Goal.has_value());
  second->Submit("which number was it?");
  std::optional<Observation> ended = second->Until(KindTurnEnded);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->TurnID, "t1");
  std::vector<std::string> texts = TextsOf(second->Seen(0), "t1/msg_2");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "It was 42.");

  std::vector<testing::Request> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].Said(),
              ElementsAre("user: remember the number 42", "assistant: Noted: 42.",
                          "user: which number was it?"));
  second->Close();
}

}  // namespace
}  // namespace quav::session::harness::codex
