// The typed calls bound to the route table, and the relay that passes any operation through.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/internal.h"
#include "app/caller/server/testing/account_server.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "server/api/model/common.h"
#include "server/api/model/devices.h"
#include "server/api/model/memory.h"

namespace quav::server {
namespace {

using testing::AccountServer;
using testing::Reply;

// Reaches the server as "Bearer tok_1", and comes back bare, without "Bearer", in the callback for
// refused tokens.
constexpr char kToken[] = "tok_1";

// Each test gets a new server and client. The 60 seconds start when the fixture is built and cover
// the whole test, not each call, so a hanging exchange cannot block the run for good.
class CallsTest : public ::testing::Test {
 protected:
  AccountServer server_;
  Client client_;
  const base::Context ctx_ = base::Context().WithTimeout(60 * base::kSecond);

  // A body of nullopt differs from an empty string: it stands for a request without any body.
  port::ServerAnswer Relay(std::string method, std::string path,
                           std::optional<std::string> body = std::nullopt) {
    return client_.Call(
        ctx_, server_.Url(), kToken,
        port::ServerCall{
            .Method = std::move(method), .Path = std::move(path), .Body = std::move(body)});
  }
};

TEST_F(CallsTest, ATypedCallFillsItsPathFromTheRequest) {
  server_.Answer("devices", "ReceivedDelivery", Reply::Json("{}"));
  server_.Answer("memory", "SubmitPrompt", Reply::Json(R"({"outcome":1})"));
  api::ReceivedDeliveryRequest received;
  // The space is there to show that the path is escaped: the server must see dev%201.
  received.ID = "dev 1";
  received.Delivery = "dl_9";
  client_.ReceivedDelivery(ctx_, server_.Url(), kToken, received);
  api::SubmitPromptRequest prompt;
  prompt.ID = "dev_1";
  client_.SubmitPrompt(ctx_, server_.Url(), kToken, prompt);

  auto got = server_.RequestsOf("devices.ReceivedDelivery");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/devices/v1/devices/dev%201/deliveries/dl_9/received");
  EXPECT_EQ(got[0].method, "POST");
  got = server_.RequestsOf("memory.SubmitPrompt");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/memory/v1/devices/dev_1/prompts");

  // A request that does not bind fails before anything is sent.
  EXPECT_EQ(base::FailureText([&] {
              client_.ReceivedDelivery(ctx_, server_.Url(), kToken, api::ReceivedDeliveryRequest{});
            }),
            "ReceivedDelivery needs id");
  // Still the one request from above, which shows that the failed call sent nothing.
  EXPECT_EQ(server_.RequestsOf("devices.ReceivedDelivery").size(), 1u);
}

TEST_F(CallsTest, TheRelayAnswersTheEnvelopeAndFailsWithoutIt) {
  server_.Answer("devices", "ListDevices",
                 Reply::Refused(409, api::Code::VERSION_CONFLICT, "moved on", "expected_version"));
  // A refusal inside the envelope is returned as an answer with its status, here 409; the relay
  // throws only when the envelope is missing.
  port::ServerAnswer a = Relay("GET", "/devices/v1/devices");
  EXPECT_EQ(a.Status, 409);
  EXPECT_NE(a.Body.find("moved on"), std::string::npos);
  EXPECT_TRUE(a.Positions.empty());

  server_.Answer("devices", "ListDevices", Reply::Bare(502, "<html>bad gateway</html>"));
  // The HTML page of a 502 is no envelope, so the call fails as Unreachable and keeps the status
  // for the caller. A bare 404 below becomes NotServed instead.
  std::exception_ptr err = base::Thrown([&] { Relay("GET", "/devices/v1/devices"); });
  const auto* down = base::As<port::Unreachable>(err);
  ASSERT_NE(down, nullptr) << base::TextOf(err);
  EXPECT_EQ(down->Status(), 502);

  server_.Answer("devices", "ListDevices", Reply::Bare(404));
  EXPECT_NE(base::As<port::NotServed>(base::Thrown([&] { Relay("GET", "/devices/v1/devices"); })),
            nullptr);

  // A body goes as given, with its type; none goes without.
  server_.Answer("devices", "RevokeDevice", Reply::Json(R"({"device":{}})"));
  a = Relay("POST", "/devices/v1/devices/dev_2/revoke", R"({"id":"dev_2"})");
  EXPECT_EQ(a.Status, 200);
  auto sent = server_.RequestsOf("devices.RevokeDevice");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"id":"dev_2"})");
  EXPECT_EQ(sent[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header.Get("Accept"), "application/json");
  // Looks back at the first ListDevices request of this test; the server keeps its requests across
  // changed answers.
  EXPECT_EQ(server_.RequestsOf("devices.ListDevices")[0].header.Get("Authorization"),
            "Bearer tok_1");

  // A too-old success fails; a too-old refusal is still an answer.
  server_.SetContract(std::nullopt, std::nullopt);
  // The same operation answered 200 a moment ago; only the contract was taken away in between.
  EXPECT_NE(base::As<port::ServerError>(
                base::Thrown([&] { Relay("POST", "/devices/v1/devices/dev_2/revoke", "{}"); })),
            nullptr);
  server_.Answer("devices", "ListDevices", Reply::Refused(400, api::Code::INVALID_ARGUMENT, "x"));
  EXPECT_EQ(Relay("GET", "/devices/v1/devices").Status, 400);
}

TEST_F(CallsTest, TheRelayReportsARefusedTokenAndStillAnswers) {
  std::vector<std::string> heard;
  // The callback refers to the local heard, so the client must make no further calls once this
  // test body has ended.
  client_.OnRejected([&](std::string_view token, std::string_view message) {
    heard.push_back(std::string(token) + " " + std::string(message));
  });
  server_.Answer("devices", "ListDevices",
                 Reply::Refused(401, api::Code::UNAUTHENTICATED, "login ended"));
  EXPECT_EQ(Relay("GET", "/devices/v1/devices").Status, 401);
  // Exactly one report for one refusal, while the 401 itself still reaches the caller as an
  // answer.
  EXPECT_EQ(heard, std::vector<std::string>{"tok_1 login ended"});
}

TEST_F(CallsTest, TheRelayReadsTheFeedPositions) {
  server_.Answer(
      "devices", "ListDevices",
      Reply::Json("{}").With("Qel-Feed-Position", "chat=12,devices=0,memory=x,=5,flow=7"));
  // Three of the five entries fall away without failing the call: devices has position 0, memory
  // has no number, and "=5" has no name.
  EXPECT_EQ(Relay("GET", "/devices/v1/devices").Positions,
            (std::map<std::string, int64_t>{{"chat", 12}, {"flow", 7}}));

  // Only memory=3 comes back: the two sources are not merged, and the one set by Positions wins
  // over the header added with With.
  server_.Answer("devices", "ListDevices",
                 Reply::Json("{}").Positions("memory=3").With("Qel-Feed-Position", "chat=1"));
  EXPECT_EQ(Relay("GET", "/devices/v1/devices").Positions,
            (std::map<std::string, int64_t>{{"memory", 3}}));

  server_.Answer("devices", "ListDevices", Reply::Json("{}"));
  EXPECT_TRUE(Relay("GET", "/devices/v1/devices").Positions.empty());
}

// Bad entries are skipped one by one and the good ones kept. Spaces around an entry are dropped,
// but "chat = 3" with spaces around the sign does not count. Of a repeated name the last position
// stays (chat=3,chat=9 gives 9). A number beyond int64_t, such as 99999999999999999999, is left
// out and not clamped.
TEST(Positions, OnlyNamedPositivePositionsCount) {
  struct Case {
    const char* text;
    std::map<std::string, int64_t> want;
  } cases[] = {
      {"", {}},
      {"chat=12,devices=0,memory=x,=5,flow=7", {{"chat", 12}, {"flow", 7}}},
      {" chat=3 , flow=4 ", {{"chat", 3}, {"flow", 4}}},
      {"chat = 3", {}},
      {"chat=3,chat=9", {{"chat", 9}}},
      {"chat=-1,flow", {}},
      {"chat=99999999999999999999", {}},
      {"a=b=1,,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::Positions(c.text), c.want);
  }
}

}  // namespace
}  // namespace quav::server
