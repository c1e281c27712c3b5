// Route calls through the real client against the scripted account server.
#include "app/internal/servercall/servercall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"

namespace quav::servercall {
namespace {

using server::testing::AccountServer;
using server::testing::Reply;

constexpr char kToken[] = "tok_1";

// The replies are scripted on server_ before a call is made, and client_ reaches it through
// server_.Url(). One context with a 60 second timeout serves every call of a test.
class ServerCallTest : public ::testing::Test {
 protected:
  AccountServer server_;
  server::Client client_;
  const base::Context ctx_ = base::Context().WithTimeout(60 * base::kSecond);
};

// Goes through both run-time forms, Do with a looked-up operation and the function made by Func,
// then checks what was sent.
TEST_F(ServerCallTest, ACallBindsSendsAndReads) {
  server_.Answer("devices", "ListDevices", Reply::Json(R"({"items":[{"id":"dev_1"}]})"));
  server_.Answer("devices", "RevokeDevice", Reply::Json(""));
  auto devices =
      Do<api::ListDevicesResult>(ctx_, client_, server_.Url(), kToken, Op("devices", "ListDevices"),
                                 api::ListDevicesRequest{});
  ASSERT_EQ(devices.GetItems().size(), 1u);
  EXPECT_EQ(devices.GetItems()[0]->ID, "dev_1");

  // An empty success is the empty record; the request goes as the body of a POST only.
  api::RevokeDeviceRequest revoke;
  revoke.ID = "dev_2";
  // Func keeps references to the client and the operation, so both must outlive the function. Here
  // the client is a fixture member and Op returns a reference into the route table.
  auto call = Func<api::RevokeDeviceResult, api::RevokeDeviceRequest>(
      client_, Op("devices", "RevokeDevice"));
  EXPECT_EQ(call(ctx_, server_.Url(), kToken, revoke).Device, nullptr);

  // Requests come back in the order they were sent: the list call first, then the revoke.
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/devices/v1/devices");
  EXPECT_EQ(got[0].body, "");
  EXPECT_FALSE(got[0].header.Has("Content-Type"));
  // The id is used twice, filling the path here and staying in the JSON body below.
  EXPECT_EQ(got[1].target, "/devices/v1/devices/dev_2/revoke");
  EXPECT_EQ(got[1].body, R"({"id":"dev_2"})");
}

// The reply is valid JSON and a success, but an array cannot be read into the result record. That
// counts as no answer at all, not as an empty result.
TEST_F(ServerCallTest, AnAnswerThatDoesNotReadIsNoAnswer) {
  server_.Answer("devices", "ListTree", Reply::Json("[1,2,3]"));
  std::exception_ptr err = base::Thrown([&] {
    Do<api::ListTreeResult>(ctx_, client_, server_.Url(), kToken, Op("devices", "ListTree"),
                            api::ListTreeRequest{});
  });
  EXPECT_TRUE(base::Is(err, port::ErrNoAnswer));
  // rfind with position 0 matches only at the start, so the reader's own explanation after the
  // prefix may change freely.
  EXPECT_EQ(base::TextOf(err).rfind("the server did not answer: ListTree answered what does not "
                                    "read: ",
                                    0),
            0u)
      << base::TextOf(err);
}

// The scripted refusal carries a reason and a retry time of 5000 milliseconds. The same reply is
// read twice, once through Do, which drops both, and once through the client's typed call, which
// keeps them.
TEST_F(ServerCallTest, ARefusalKeepsItsCodeFieldAndMessageOnly) {
  api::Reason reason;
  reason.Key = "devices.busy";
  server_.Answer("devices", "GetAccountSecretary",
                 Reply::Refused(429, api::Code::RESOURCE_EXHAUSTED, "slow down", "id", 5000,
                                std::make_shared<api::Reason>(reason)));
  std::exception_ptr err = base::Thrown([&] {
    Do<api::GetAccountSecretaryResult>(ctx_, client_, server_.Url(), kToken,
                                       Op("devices", "GetAccountSecretary"),
                                       api::GetAccountSecretaryRequest{});
  });
  const auto* said = base::As<port::ServerError>(err);
  ASSERT_NE(said, nullptr) << base::TextOf(err);
  EXPECT_EQ(said->Code(), "RESOURCE_EXHAUSTED");
  EXPECT_EQ(said->Field(), "id");
  EXPECT_EQ(said->Message(), "slow down");
  EXPECT_EQ(said->Reason(), nullptr);
  EXPECT_EQ(said->RetryAfter(), base::Duration{0});

  // The typed call of the client keeps both.
  err = base::Thrown([&] { client_.GetAccountSecretary(ctx_, server_.Url(), kToken, {}); });
  // err now holds another failure, so said has to be taken from it again.
  said = base::As<port::ServerError>(err);
  ASSERT_NE(said, nullptr);
  ASSERT_NE(said->Reason(), nullptr);
  EXPECT_EQ(said->RetryAfter(), 5 * base::kSecond);

  // The relay's own failures pass as they are.
  server_.Answer("devices", "GetAccountSecretary", Reply::Bare(404));
  // A 404 without the envelope arrives as port::NotServed, not as a ServerError, which shows that
  // Do does not rewrap what Route throws.
  EXPECT_NE(base::As<port::NotServed>(base::Thrown([&] {
              Do<api::GetAccountSecretaryResult>(ctx_, client_, server_.Url(), kToken,
                                                 Op("devices", "GetAccountSecretary"),
                                                 api::GetAccountSecretaryRequest{});
            })),
            nullptr);
}

// Calls Refusal directly, without a server. "teapot" is no envelope, so only the status is
// reported; the second body is one, but code 42 has no name, so "<UNSET>" stands in its place
// before the message.
TEST(Refusal, OfAnAnswerWithoutTheEnvelope) {
  EXPECT_EQ(base::TextOf(Refusal(port::ServerAnswer{.Status = 418, .Body = "teapot"})),
            "the server did not answer: status 418");
  std::exception_ptr err =
      Refusal(port::ServerAnswer{.Status = 400, .Body = R"({"error":{"code":42,"message":"m"}})"});
  EXPECT_EQ(base::TextOf(err), "<UNSET>: m");
}

// The service exists, so the search enters its operations and runs out there. Fatal ends the
// process, which is why this is a death test and not a check for an exception.
TEST(OpDeathTest, AMissingOperationStopsTheProgram) {
  EXPECT_DEATH(Op("devices", "NoSuchOperation"),
               "servercall: the route table has no devices.NoSuchOperation");
}

}  // namespace
}  // namespace quav::servercall
