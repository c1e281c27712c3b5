/*
 * Tests the route lookup, the receipt check and the typed calls built on them. The typed calls go
 * through an in-process client to a recorder, which supplies the answers and keeps the requests.
 * Many tests therefore check two things: which failure the caller sees, and whether a request had
 * gone out by then.
 */
#include "app/pkg/client/typed.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/pkg/client/recording_testing.h"
#include "base/error_testing.h"
#include "server/api/model/agent.h"
#include "server/api/model/session.h"

namespace quav::client {
namespace {

constexpr std::string_view kMalformed = "client: device unavailable: malformed success response: ";

// Bound while the program starts, so a name missing from the route table stops the whole test
// binary before any test runs.
const routes::Op kDeleteSession = BindOp(routes::HostServices, "session", "DeleteSession");
const routes::Op kGetSession = BindOp(routes::HostServices, "session", "GetSession");
const routes::Op kPauseAgent = BindOp(routes::HostServices, "agent", "PauseAgent");

class TypedTest : public ::testing::Test {
 protected:
  // Shared with the client below, so a test can set answers and read requests after the client is
  // made. It must stay declared before c_, whose initializer uses it.
  std::shared_ptr<testing::Recorder> gw_ = std::make_shared<testing::Recorder>();
  Client c_ = Client::NewInProcess(gw_);
  base::Context ctx_;
};

TEST(BindOpTest, TakesTheOperationOfItsOwnServiceOnly) {
  // PauseAgent is in the host's agent service and the account's sessions service alike.
  const routes::Op* host = FindOp(routes::HostServices, "agent", "PauseAgent");
  const routes::Op* account = FindOp(routes::ServerServices, "sessions", "PauseAgent");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(host->Path, "/agent/v1/agents/:name/pause");
  EXPECT_NE(account->Path, host->Path);
  // A real operation name under the wrong service finds nothing, and neither does a name that
  // differs only in case.
  EXPECT_EQ(FindOp(routes::HostServices, "sessions", "PauseAgent"), nullptr);
  EXPECT_EQ(FindOp(routes::HostServices, "session", "getSession"), nullptr);
  EXPECT_EQ(kGetSession.Path, "/session/v1/sessions/:id");
}

TEST(BindOpDeathTest, AMissingOperationStopsTheProgram) {
  // The call runs in a child process, so the exit does not end the test run. The expected text is
  // matched as a pattern against the child's error output.
  EXPECT_DEATH(BindOp(routes::HostServices, "session", "NoSuchCall"),
               "client: the route table has no session.NoSuchCall");
}

TEST(CheckReceiptTest, RefusesEachDefectInTurn) {
  auto receipt = [](std::string id, int outcome, std::string at) {
    api::Receipt r;
    r.CommandID = std::move(id);
    r.Outcome = api::WriteOutcome{outcome};
    r.RecordedAt = std::move(at);
    return r;
  };
  struct Case {
    std::optional<api::Receipt> receipt;
    std::string says;  // empty: accepted
  };
  // Each row is checked against the command id "c1". The row with outcome 0 and an empty time has
  // two defects and pins the order: the outcome is reported first. The last two rows show that any
  // nonzero outcome is accepted, even 9.
  const Case cases[] = {
      {std::nullopt, "missing receipt"},
      {receipt("c2", 1, "t"), R"(receipt command_id "c2" does not match request "c1")"},
      {receipt("", 1, "t"), R"(receipt command_id "" does not match request "c1")"},
      {receipt("c1", 0, "t"), "receipt outcome is UNSPECIFIED"},
      {receipt("c1", 1, ""), "receipt recorded_at is empty"},
      {receipt("c1", 0, ""), "receipt outcome is UNSPECIFIED"},
      {receipt("c1", 2, "t"), ""},
      {receipt("c1", 9, "t"), ""},
  };
  for (const Case& k : cases) {
    // An empty optional stands for an answer without a receipt and is passed as null.
    auto check = [&] { CheckReceipt(k.receipt ? &*k.receipt : nullptr, "c1"); };
    if (k.says.empty()) {
      EXPECT_NO_THROW(check());
      continue;
    }
    EXPECT_EQ(base::FailureText(check), std::string(kMalformed) + k.says);
    // One failure must match both errors, so callers that handle only the broader
    // ErrDeviceUnavailable still catch a malformed answer.
    EXPECT_TRUE(base::Throws(check, ErrMalformedResponse));
    EXPECT_TRUE(base::Throws(check, ErrDeviceUnavailable));
  }
}

TEST_F(TypedTest, ReadBindsThePathAndTheQuery) {
  // The receipt repeats the request's "c1", so Sent returns normally and only the request is left
  // to check.
  gw_->Answer(200, R"({"receipt":{"command_id":"c1","outcome":1,"recorded_at":"t"}})");
  api::DeleteSessionRequest del;
  del.ID = "se_1";
  del.CommandID = "c1";
  // The blank shows the query encoding: "v 2" is sent as "v+2". The id fills the path and is not
  // repeated in the query.
  del.ExpectedVersion = "v 2";
  Sent<api::DeleteSessionResult>(c_, ctx_, del, del.CommandID, kDeleteSession);
  ASSERT_EQ(gw_->Requests().size(), 1u);
  EXPECT_EQ(gw_->Requests()[0].method, "DELETE");
  EXPECT_EQ(gw_->Requests()[0].target,
            "/session/v1/sessions/se_1?command_id=c1&expected_version=v+2");
  EXPECT_EQ(gw_->Requests()[0].body, "");
}

TEST_F(TypedTest, ARequestThatDoesNotBindSendsNothing) {
  // The id is left empty, so the path cannot be filled. The "client: " prefix in the expected text
  // is added by BindRequest.
  api::GetSessionRequest get;
  EXPECT_EQ(base::FailureText([&] { Read<api::GetSessionResult>(c_, ctx_, get, kGetSession); }),
            "client: GetSession needs id");
  EXPECT_TRUE(gw_->Requests().empty());
}

TEST_F(TypedTest, WriteNeedsACommandIDBeforeAnythingHappens) {
  // Set by the holding hook, which must not run for a write that is refused for want of a command
  // id.
  bool held = false;
  Client holding = c_.Holding([&](const base::Context&, std::string_view, std::string_view,
                                  const std::optional<std::string_view>&) { held = true; });
  api::PauseAgentRequest pause;
  pause.Name = "bot";
  auto write = [&] { Write<api::HostedAgentResult>(holding, ctx_, pause, kPauseAgent); };
  EXPECT_TRUE(base::Throws(write, ErrWriteRequiresCommandID));
  // Covers the second way to lack an id: write_meta is present but its command_id is empty. Before
  // this line the pointer itself was null.
  pause.WriteMeta = std::make_shared<api::WriteMeta>();
  EXPECT_TRUE(base::Throws(write, ErrWriteRequiresCommandID));
  // A missing command id is the caller's mistake and must not look like a device that cannot be
  // reached.
  EXPECT_FALSE(base::Throws(write, ErrDeviceUnavailable));
  EXPECT_FALSE(held);
  EXPECT_TRUE(gw_->Requests().empty());

  pause.WriteMeta->CommandID = "c1";
  // Sent once the command id is there; this answer fails its own checks.
  EXPECT_TRUE(base::Throws(write, ErrMalformedResponse));
  EXPECT_TRUE(held);
  ASSERT_EQ(gw_->Requests().size(), 1u);
  EXPECT_EQ(gw_->Requests()[0].target, "/agent/v1/agents/bot/pause");
  // Unlike the DELETE above, a call with a body sends the whole request there, so the name appears
  // in both path and body.
  EXPECT_EQ(gw_->Requests()[0].body, R"({"write_meta":{"command_id":"c1"},"name":"bot"})");
}

TEST_F(TypedTest, SentChecksTheReceiptOfASuccess) {
  // The answer is a 200, but its receipt names "c9" while "c1" was sent, so the failure comes
  // after the request has gone out.
  gw_->Answer(200, R"({"receipt":{"command_id":"c9","outcome":1,"recorded_at":"t"}})");
  api::DeleteSessionRequest del;
  del.ID = "se_1";
  del.CommandID = "c1";
  EXPECT_EQ(base::FailureText(
                [&] { Sent<api::DeleteSessionResult>(c_, ctx_, del, "c1", kDeleteSession); }),
            std::string(kMalformed) + R"(receipt command_id "c9" does not match request "c1")");
  EXPECT_TRUE(
      base::Throws([&] { Sent<api::DeleteSessionResult>(c_, ctx_, del, "", kDeleteSession); },
                   ErrWriteRequiresCommandID));
  // Still one request: the call with the empty command id was refused before sending.
  EXPECT_EQ(gw_->Requests().size(), 1u);
}

}  // namespace
}  // namespace quav::client
