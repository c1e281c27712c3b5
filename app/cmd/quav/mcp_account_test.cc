// The memory tools through `quav mcp --profile session` on a host signed in to the scripted
// account server: what a session's agent asks reaches the account's memory service with the
// session named, and its answers come back shaped for the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/account_server.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/mcp_process_testing.h"
#include "server/api/model/codec.h"
#include "server/api/model/memory.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using Answer = server::testing::Reply;
using server::testing::Request;

// Each test starts with a host signed in as Bob and one echo session, id_. The responders record
// requests while the test waits for the program, so both sides go through mu_.
class McpAccountTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink(
        {{"session",
          {{"harnesses", {{"echo", {{"adapter", "echo"}, {"command", json::array({"cat"})}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(Start());
    // The sign-in comes before the session is made, so the session belongs to a signed-in host
    // from its start.
    json in = Json({"auth", "login", "--email", "bob@example.com", "--password", "pw"});
    ASSERT_TRUE(in["status"].value("signed_in", false)) << in.dump();
    Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
    id_ = NewSession("demo");
    // An empty id would leave QUAV_SESSION empty, and the program would then run as outside a
    // session.
    ASSERT_FALSE(id_.empty());
  }

  // The answers of the calls, in order, from one run of the program in the session.
  std::vector<json> Calls(const std::vector<json>& calls) {
    // Each call of Calls starts a program of its own and talks to the real host's socket.
    testing::Piped mcp(
        {QUAV_BIN, "mcp", "--profile", "session"},
        testing::EnvWith({{"QUAV_SESSION", id_}, {"QUAV_SOCKET", folders_.socket()}}));
    std::vector<json> out;
    int n = 0;
    for (const json& call : calls) {
      // The ids count up from 1, and a request is written only after the one before it was
      // answered, so the answers need no matching by id.
      EXPECT_TRUE(mcp.Write(
          json{{"jsonrpc", "2.0"}, {"id", ++n}, {"method", "tools/call"}, {"params", call}}.dump() +
          "\n"));
      std::optional<std::string> line = mcp.Line(std::chrono::seconds(30));
      EXPECT_TRUE(line) << mcp.Err();
      // Without an answer the rest is not sent. The result is then shorter than the calls, which
      // is why a caller checks its size before it indexes.
      if (!line) break;
      out.push_back(json::parse(*line)["result"]);
    }
    // The end of its input is what ends the program; without it the Wait below would have nothing
    // to wait for.
    mcp.CloseInput();
    EXPECT_EQ(mcp.Wait(), 0) << mcp.Err();
    return out;
  }

  // The requests of the operation the account server was sent.
  std::vector<Request> Seen(const std::string& op) {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const Request& r : seen_) {
      if (r.op == op) out.push_back(r);
    }
    return out;
  }
  // The reply is copied into the responder, which outlives the caller's argument. The request is
  // recorded before the reply is returned, so Seen finds it once the tool's answer has come back.
  server::testing::Responder Keep(Answer reply) {
    return [this, reply](const Request& r) {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
      return reply;
    };
  }

  std::string id_;
  std::mutex mu_;  // guards seen_
  std::vector<Request> seen_;
};

TEST_F(McpAccountTest, MemoryCallsReachTheAccountWithTheSessionNamed) {
  api::RecallMemoriesResult recalled;
  auto item = std::make_shared<api::MemoryRecallItem>();
  item->Ref = "mm_1@2";
  item->Title = "Deploys";
  // The section repeats the title as its first line; the agent is to get the text below it, "use
  // the blue pipeline", without that line.
  item->Section = "Deploys\nuse the blue pipeline";
  item->Score = 0.8;
  item->Scope = api::MemoryScope::PERSONAL;
  recalled.Items = {item};
  recalled.Ranking = api::MemoryRanking::RRF;
  server_->On("memory", "RecallMemories", Keep(Answer::Record(recalled)));
  api::ProposeMemoryResult proposed;
  proposed.Outcome = api::ProposeMemoryOutcome::HELD;
  proposed.ReviewID = "rv_1";
  proposed.Reason = "held for your review";
  // Keep cannot serve here: the receipt has to carry the command id of the write, which is known
  // only once the request is in. The lambda is mutable because it fills in its own copy of the
  // result.
  server_->On("memory", "ProposeMemory", [this, proposed](const Request& r) mutable {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
    proposed.Receipt = std::make_shared<api::Receipt>();
    proposed.Receipt->CommandID = json::parse(r.body)["write_meta"]["command_id"];
    proposed.Receipt->Outcome = api::WriteOutcome::APPLIED;
    proposed.Receipt->RecordedAt = "2026-01-01T00:00:00.000Z";
    return Answer::Record(proposed);
  });
  server_->On("memory", "ListMemoryInjections",
              Keep(Answer::Json(R"({"items":[],"page":{"next_cursor":""}})")));

  std::vector<json> got = Calls({
      {{"name", "recall_memory"}, {"arguments", {{"query", "deploy"}, {"limit", 5}}}},
      {{"name", "note_memory"}, {"arguments", {{"title", "Deploys"}, {"text", "blue"}}}},
      {{"name", "memory_injections"}, {"arguments", json::object()}},
      {{"name", "list_memories"}, {"arguments", json::object()}},
  });
  ASSERT_EQ(got.size(), 4u);
  // The first three calls succeed and so carry no isError member at all; the fourth is refused and
  // is checked below.
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(got[i].contains("isError")) << got[i].dump();
  json recall = testing::Content(got[0]);
  EXPECT_EQ(recall["items"][0]["text"], "use the blue pipeline");
  EXPECT_EQ(recall["items"][0]["level"], "personal");
  EXPECT_EQ(recall["ranking"], "rrf");
  // The whole object is compared, so the receipt of the write must not show up in the agent's
  // answer.
  EXPECT_EQ(testing::Content(got[1]),
            json({{"outcome", "held"}, {"reason", "held for your review"}, {"review", "rv_1"}}));
  EXPECT_EQ(testing::Content(got[2]), json({{"items", json::array()}}));
  EXPECT_EQ(got[3]["isError"], true) << "a session in no Subject or Project has no memory place";
  EXPECT_EQ(got[3]["content"][0]["text"], "this session is in no Subject: it is a new chat");

  // The log names an operation with a dot between service and method, where On takes the two
  // apart.
  std::vector<Request> asked = Seen("memory.RecallMemories");
  ASSERT_EQ(asked.size(), 1u);
  json body = json::parse(asked[0].body);
  EXPECT_EQ(body["session_id"], id_);
  EXPECT_EQ(body["limit"], 5);
  ASSERT_EQ(Seen("memory.ProposeMemory").size(), 1u);
  EXPECT_EQ(json::parse(Seen("memory.ProposeMemory")[0].body)["session_id"], id_);
  std::vector<Request> listed = Seen("memory.ListMemoryInjections");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Param("session_id"), id_);
  // The call gave no limit, so the 10 was filled in on the way. It is a query parameter and is
  // compared as text, where the recall's 5 was a number in a JSON body.
  EXPECT_EQ(listed[0].Param("limit"), "10");
}

}  // namespace
}  // namespace quav::cmd
