// Session ops through the program itself: `quav op send` of the personal owner taken by a
// signed-out `quav serve`, whose session lands on `quav session board`; and, signed in to the
// scripted account server, an op the account gives this device on its session feed carried to
// its end, each step reported back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/caller/server/testing/feeds.h"
#include "app/caller/server/testing/session_ops.h"
#include "app/cmd/quav/testdata/account_host_testing.h"
#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/internal/contract/contract.h"
#include "base/file.h"
#include "base/time.h"
#include "server/api/model/sessions.h"

namespace quav::cmd {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::Said;

class OpCommandsTest : public testing::AgentHostTest {
 protected:
  void SetUp() override { Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]}})"); }
  void TearDown() override {
    if (host_) Stop();
  }

  // The sessions `session board` shows, with their subjects.
  std::vector<std::string> Board() {
    std::vector<std::string> out;
    for (const json& item : Json({"session", "board"}).value("items", json::array())) {
      out.push_back(item["meta"].value("session", "") + " in " + item["meta"].value("subject", ""));
    }
    return out;
  }
};

TEST_F(OpCommandsTest, ACreateSentSignedOutMakesOneSessionInItsSubject) {
  Start();
  Json({"agent", "create", "mia", "--harness", "echo", "--workdir", Home() + "/mia"});
  const std::string project = Json({"project", "create", "Orchard"})["project"].value("id", "");
  const std::string subject =
      Json({"subject", "create", project, "Gate"})["subject"].value("id", "");
  ASSERT_FALSE(subject.empty());

  const std::vector<std::string> create = {"op",      "send",   "--kind",       "create",
                                           "--agent", "mia",    "--subject",    subject,
                                           "--title", "Hinges", "--command-id", "cmd_gate_1"};
  json sent = Json(create);
  EXPECT_EQ(sent["receipt"].value("outcome", 0), 1) << sent.dump();
  const std::string session = sent["op"].value("session_id", "");
  const std::string op = sent["op"].value("id", "");
  EXPECT_TRUE(hostcontract::HexID(session, "se_")) << sent.dump();
  EXPECT_TRUE(hostcontract::HexID(op, "op_")) << sent.dump();

  // The host's ops loop takes the op and places its session in the subject.
  std::vector<std::string> board;
  ASSERT_TRUE(Eventually([&] {
    board = Board();
    return !board.empty();
  }));
  EXPECT_EQ(board, std::vector<std::string>{session + " in " + subject});

  // The same command again is the same op, replayed, as it stands now.
  json again = Json(create);
  EXPECT_EQ(again["receipt"].value("outcome", 0), 2) << again.dump();
  EXPECT_EQ(again["op"].value("session_id", ""), session);
  EXPECT_EQ(again["op"].value("id", ""), op);
  // The command with other content is refused.
  std::vector<std::string> other = create;
  other[9] = "Latches";
  Said reused = Quav(other);
  EXPECT_NE(reused.code, 0);
  EXPECT_THAT(reused.out, HasSubstr("command id was already used with a different request"))
      << reused.out;
  // An op that is not a create is not taken here.
  Said message = Quav({"op", "send", "--kind", "message", "--session", session, "--text", "hi"});
  EXPECT_NE(message.code, 0);
  EXPECT_THAT(message.out, HasSubstr("only create ops are taken yet")) << message.out;

  EXPECT_EQ(Json({"op", "view", op})["op"].value("session_id", ""), session);
  EXPECT_EQ(Board(), std::vector<std::string>{session + " in " + subject});
}

TEST_F(OpCommandsTest, AForkOfASubjectsSessionComesBackAsAnOpInItsSubject) {
  Start();
  Json({"agent", "create", "mia", "--harness", "echo", "--workdir", Home() + "/mia"});
  const std::string project = Json({"project", "create", "Orchard"})["project"].value("id", "");
  const std::string subject =
      Json({"subject", "create", project, "Gate"})["subject"].value("id", "");
  const std::string parent = Json({"op", "send", "--kind", "create", "--agent", "mia", "--subject",
                                   subject, "--command-id", "cmd_gate_1"})["op"]
                                 .value("session_id", "");
  ASSERT_TRUE(Eventually([&] { return Board().size() == 1; }));
  Json({"session", "send", parent, "--text", "hello"});
  ASSERT_EQ(Reply(parent), "echo: hello");

  // The fork is the account's: a create op naming the parent, made in the parent's subject.
  const std::vector<std::string> fork = {"session", "fork", parent, "--command-id", "fork-1"};
  json forked = Json(fork);
  const std::string op = forked.value("op_id", "");
  const std::string child = forked.value("session_id", "");
  EXPECT_TRUE(hostcontract::HexID(op, "op_")) << forked.dump();
  EXPECT_TRUE(hostcontract::HexID(child, "se_")) << forked.dump();
  json sent = Json({"op", "view", op})["op"];
  EXPECT_EQ(sent.value("fork_of", ""), parent) << sent.dump();
  EXPECT_EQ(sent.value("subject_id", ""), subject) << sent.dump();
  ASSERT_TRUE(Eventually([&] { return Board().size() == 2; })) << Json({"session", "board"});
  EXPECT_THAT(Board(), ::testing::Contains(child + " in " + subject));
  json again = Json(fork);
  EXPECT_EQ(again.value("op_id", ""), op) << again.dump();

  // The records module's refusal reaches the person as the typed failure it is.
  Json({"agent", "pause", "mia"});
  Said paused = Quav({"session", "fork", parent, "--command-id", "fork-2"});
  EXPECT_NE(paused.code, 0) << paused.out;
  EXPECT_THAT(paused.out, HasSubstr("mia is paused: resume it first")) << paused.out;
}

class SignedInOpsTest : public testing::AccountHostTest {
 protected:
  void SetUp() override {
    accounts_.Add(Bob());
    ConfigureLink(EchoSessions());
    Start();
    device_ = SignInBob();
  }
  void TearDown() override { Stop(); }

  server::testing::Feeds feeds_{*server_};
  server::testing::SessionOps ops_{*server_, feeds_};
  std::string device_;
};

TEST_F(SignedInOpsTest, AnOpGivenOnTheFeedIsCarriedToItsEnd) {
  base::MakeDirs(Home() + "/demo", 0700);
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});

  const base::Time now = base::Now();
  api::SessionOp op;
  op.ID = "op_" + std::string(32, 'e');
  op.SessionID = "se_" + std::string(32, 'e');
  op.Seq = 1;
  op.Kind = api::SessionOpKind::CREATE;
  op.State = api::SessionOpState::ACCEPTED;
  op.Requester = "acc_bob";
  op.Owner = "acc_bob";
  op.Device = device_;
  op.Agent = "demo";
  op.Title = "From the account";
  op.CreatedAt = hostcontract::Timestamp(now);
  op.UpdatedAt = op.CreatedAt;
  op.ExpiresAt = hostcontract::Timestamp(now + base::kHour);
  op.Version = 1;
  ops_.Give(op);

  ASSERT_TRUE(Eventually([&] { return ops_.Op(op.ID).State == api::SessionOpState::SUCCEEDED; },
                         std::chrono::seconds(60)))
      << "the op stands " << static_cast<int>(ops_.Op(op.ID).State);
  std::vector<api::SessionOpState> told;
  for (const api::ReportSessionOpRequest& r : ops_.Reports()) told.push_back(r.State);
  EXPECT_EQ(told.front(), api::SessionOpState::DELIVERED);
  EXPECT_EQ(told.back(), api::SessionOpState::SUCCEEDED);
  // The session is this device's, and the copy shows the op ended.
  json viewed = Json({"session", "view", op.SessionID});
  const json session = viewed["summary"]["session"];
  EXPECT_EQ(session.value("id", ""), op.SessionID) << viewed.dump();
  EXPECT_EQ(session.value("title", ""), "From the account") << viewed.dump();
  EXPECT_EQ(session.value("workdir", ""), Home() + "/demo") << viewed.dump();
  json got;
  EXPECT_TRUE(Eventually([&] {
    got = Json({"op", "view", op.ID});
    return got.contains("op") &&
           got["op"].value("state", 0) == static_cast<int>(api::SessionOpState::SUCCEEDED);
  })) << got.dump();
}

}  // namespace
}  // namespace quav::cmd
