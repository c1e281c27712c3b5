// The ACP transport against an agent written with the protocol's reference SDK (sdk_agent.mjs,
// run by node): the SDK checks every message quav sends against the protocol's schema, and
// answers as the protocol's own agents do.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/platform/process.h"
#include "app/module/session/harness/fixture/peer_channel.h"
#include "app/module/session/harness/fixture/program_channel.h"
#include "app/module/session/harness/fixture/real_program.h"
#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/acpclient/testing/test_client.h"
#include "base/build_tree_testing.h"
#include "base/temp_dir.h"
#include "gtest/gtest.h"

namespace quav::session::harness::acpclient::testing {
namespace {

constexpr base::Duration kSdkWait = 60 * base::kSecond;  // node starts slowly on a busy machine

// The executable `name` on PATH; empty when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  try {
    return platform::LookPath(name, path ? path : "");
  } catch (const base::Error&) {
    return "";
  }
}

// Where scripts/install-deps puts the SDK.
std::string SdkDir() {
  const char* tools = std::getenv("QUAV_TOOLS");
  std::string root;
  if (tools && *tools) {
    root = tools;
  } else if (const char* home = std::getenv("HOME")) {
    root = std::string(home) + "/.cache/quav";
  }
  return root + "/acp-sdk-" QUAV_ACP_SDK_VERSION;
}

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = OnPath("node");
    if (node_.empty()) GTEST_SKIP() << "node is not installed: run scripts/install-deps";
    struct stat st {};
    std::string package = SdkDir() + "/node_modules/@agentclientprotocol/sdk/package.json";
    if (::stat(package.c_str(), &st) != 0) {
      GTEST_SKIP() << "the ACP SDK " QUAV_ACP_SDK_VERSION " is not installed in " << SdkDir()
                   << ": run scripts/install-deps";
    }
  }

  // A run on a new agent process; its handshake makes a session with one tool server, or
  // resumes `resume`. With `chunks` the run takes message chunks read from their lines, and
  // keeps their texts in `chunked_`.
  std::unique_ptr<TestClient> Open(const std::string& resume = "", bool chunks = false) {
    channel_ = std::make_shared<fixture::ProgramChannel>(
        std::vector<std::string>{node_, QUAV_ACP_SDK_AGENT},
        std::vector<std::string>{"ACP_SDK_DIR=" + SdkDir(), "HOME=" + dir_.path()}, dir_.path(),
        dir_.path() + "/stderr");
    Params p = DshParams(kSdkWait);
    p.chunks = chunks;
    auto run = std::make_unique<TestClient>(channel_, p);
    run->onChunk = [this](TestClient& r, const base::Context&, const MessageChunk& c) {
      std::lock_guard lock(r.mu);
      chunked_ += c.text;
      return true;
    };
    run->onBegin = [this, resume](TestClient& r, const base::Context& ctx) {
      if (!resume.empty()) {
        r.Handshake(ctx, dir_.path(), resume);
        return;
      }
      Json init = r.demand(ctx, "initialize", InitializeParams());
      EXPECT_EQ(rpcjson::Int(init, "protocolVersion"), 1);
      Json created = r.demand(ctx, "session/new",
                              Json{{"cwd", dir_.path()}, {"mcpServers", Json::array({Server()})}});
      options_ = ReadConfigOptions(rpcjson::List(created, "configOptions"));
      std::lock_guard lock(r.mu);
      r.session = rpcjson::Text(created, "sessionId");
      r.seen.notify_all();
    };
    run->Start();
    EXPECT_TRUE(run->WaitFor([&] { return !run->session.empty(); }, kSdkWait))
        << channel_->StandardError();
    return run;
  }

  static Json Server() {
    return ToolServerEntry("quav", "/usr/bin/quav", {"mcp", "--session", "se_1"},
                           {{"QUAV_TOKEN_FILE", "/run/t"}});
  }

  // Sends a prompt and waits for its reply.
  Reply Prompt(TestClient& run, const std::string& text) {
    std::string session;
    {
      std::lock_guard lock(run.mu);
      session = run.session;
    }
    auto [id, slot] = run.request({}, "session/prompt",
                                  Json{{"prompt", PromptBlocks(text)}, {"sessionId", session}},
                                  std::make_shared<TestTurn>(text));
    Reply r;
    EXPECT_TRUE(run.awaitReply(base::Context().WithTimeout(kSdkWait), slot, &r))
        << channel_->StandardError();
    return r;
  }

  // The text of the agent_message_chunk notifications since the last call.
  std::string Said(TestClient& run) {
    std::lock_guard lock(run.mu);
    std::string text;
    for (const Message& m : run.notices) {
      std::optional<SessionUpdate> u = ReadSessionUpdate(m.params);
      if (u && u->update.kind == "agent_message_chunk") text += acp::ContentText(u->update.content);
    }
    run.notices.clear();
    return text;
  }

  void Leave(std::unique_ptr<TestClient> run) {
    run->Close();
    EXPECT_EQ(fixture::Leave(*channel_), 0) << channel_->StandardError();
  }

  std::string node_;
  base::TempDir dir_{"acp_sdk"};
  std::shared_ptr<fixture::ProgramChannel> channel_;
  std::vector<ConfigOption> options_;
  std::string chunked_;  // guarded by the run's mu
};

TEST_F(SdkTest, ASessionAndAPromptAnsweredInChunks) {
  auto run = Open();
  {
    std::lock_guard lock(run->mu);
    EXPECT_EQ(run->session, "sess-1");
  }
  ASSERT_EQ(options_.size(), 1u);
  EXPECT_EQ(options_[0].id, "model");
  EXPECT_EQ(options_[0].currentValue, "m1");
  ASSERT_EQ(options_[0].options.size(), 2u);
  EXPECT_EQ(options_[0].options[1].value, "m2");

  Reply r = Prompt(*run, "chunks");
  EXPECT_FALSE(r.error()) << r.err;
  EXPECT_EQ(rpcjson::Text(r.result, "stopReason"), "end_turn");
  EXPECT_EQ(Said(*run), "Hello, world");

  // The tool server entry reached the agent as the protocol's schema reads it.
  EXPECT_EQ(rpcjson::Text(Prompt(*run, "servers").result, "stopReason"), "end_turn");
  EXPECT_EQ(rpcjson::Parse(Said(*run)), Json::array({Server()}));

  // An error reply of the SDK: the prompt of a session it does not know.
  auto [id, slot] = run->request({}, "session/prompt",
                                 Json{{"prompt", PromptBlocks("chunks")}, {"sessionId", "nope"}});
  Reply bad;
  ASSERT_TRUE(run->awaitReply(base::Context().WithTimeout(kSdkWait), slot, &bad));
  EXPECT_TRUE(bad.error());
  EXPECT_EQ(bad.code, -32602);
  EXPECT_NE(bad.err.find("no such session"), std::string::npos) << bad.err;
  Leave(std::move(run));
}

// The SDK's chunks, as it writes them, are read from their lines, none left to the whole decode.
TEST_F(SdkTest, TheChunksAreReadFromTheirLines) {
  auto run = Open("", /*chunks=*/true);
  Reply r = Prompt(*run, "chunks");
  EXPECT_FALSE(r.error()) << r.err;
  EXPECT_EQ(Said(*run), "");
  {
    std::lock_guard lock(run->mu);
    EXPECT_EQ(chunked_, "Hello, world");
  }
  Leave(std::move(run));
}

TEST_F(SdkTest, PermissionAsksAnsweredBothWaysAndARefusedRequest) {
  auto run = Open();
  std::string choose;  // guarded by run->mu
  Json asked;
  run->onServe = [&](TestClient& r, const base::Context& ctx, const Message& m) {
    if (m.method != "session/request_permission") {
      r.refuse(ctx, m);
      return;
    }
    std::string option;
    {
      std::lock_guard lock(r.mu);
      asked = m.params;
      option = choose;
    }
    r.answer(ctx, m.id, Json{{"outcome", {{"optionId", option}, {"outcome", "selected"}}}});
  };
  for (const std::string option : {"allow-once", "reject-once"}) {
    {
      std::lock_guard lock(run->mu);
      choose = option;
    }
    Reply r = Prompt(*run, "permission");
    EXPECT_EQ(rpcjson::Text(r.result, "stopReason"), "end_turn") << r.err;
    EXPECT_EQ(Said(*run), "chose " + option);
  }
  {
    std::lock_guard lock(run->mu);
    const Json* call = rpcjson::Object(asked, "toolCall");
    ASSERT_TRUE(call);
    EXPECT_EQ(rpcjson::Text(*call, "toolCallId"), "call-1");
    EXPECT_EQ(rpcjson::Text(*call, "title"), "Run ls");
    EXPECT_EQ(*rpcjson::Object(*call, "rawInput"), (Json{{"command", "ls"}}));
    ASSERT_TRUE(rpcjson::List(asked, "options"));
    EXPECT_EQ(rpcjson::Text(rpcjson::List(asked, "options")->at(1), "kind"), "reject_once");
  }

  // The cancelled outcome reads too.
  run->onServe = [](TestClient& r, const base::Context& ctx, const Message& m) {
    r.answer(ctx, m.id, *rpcjson::Parse(acp::kCancelledOutcome));
  };
  EXPECT_EQ(rpcjson::Text(Prompt(*run, "permission").result, "stopReason"), "end_turn");
  EXPECT_EQ(Said(*run), "cancelled");

  // A request quav does not handle: the SDK reads the refusal as an error of that code.
  run->onServe = nullptr;
  EXPECT_EQ(rpcjson::Text(Prompt(*run, "refused").result, "stopReason"), "end_turn");
  std::string said = Said(*run);
  EXPECT_NE(said.find("refused -32601"), std::string::npos) << said;
  EXPECT_NE(said.find("quav does not handle fs/read_text_file"), std::string::npos) << said;
  Observation o = fixture::Next(run->Observations());
  EXPECT_EQ(o.Kind, KindWarning);
  EXPECT_EQ(o.Text, "dsh asked for fs/read_text_file, which quav does not handle; it was refused.");
  Leave(std::move(run));
}

TEST_F(SdkTest, ACancelEndsTheTurn) {
  auto run = Open();
  std::string session;
  {
    std::lock_guard lock(run->mu);
    session = run->session;
  }
  auto [id, slot] = run->request({}, "session/prompt",
                                 Json{{"prompt", PromptBlocks("wait")}, {"sessionId", session}},
                                 std::make_shared<TestTurn>("t1"));
  run->write({}, Json{{"method", "session/cancel"}, {"params", {{"sessionId", session}}}});
  Reply r;
  ASSERT_TRUE(run->awaitReply(base::Context().WithTimeout(kSdkWait), slot, &r))
      << channel_->StandardError();
  EXPECT_EQ(rpcjson::Text(r.result, "stopReason"), "cancelled");
  {
    std::lock_guard lock(run->mu);
    ASSERT_EQ(run->promptReplies.size(), 1u);
    EXPECT_EQ(run->promptReplies[0].turn, "t1");
  }
  Leave(std::move(run));
}

TEST_F(SdkTest, AResumedSession) {
  auto run = Open("sess-7");
  {
    std::lock_guard lock(run->mu);
    EXPECT_EQ(run->session, "sess-7");
  }
  EXPECT_EQ(rpcjson::Text(Prompt(*run, "chunks").result, "stopReason"), "end_turn");
  EXPECT_EQ(Said(*run), "Hello, world");
  Leave(std::move(run));
}

}  // namespace
}  // namespace quav::session::harness::acpclient::testing
