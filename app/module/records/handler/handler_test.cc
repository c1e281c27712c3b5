// The records routes served on a Unix socket over a real records service on a fresh store, its
// account server the scripted one through the real client.
#include "app/module/records/handler/handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/module/records/service/service.h"
#include "app/module/records/service/service_testing.h"
#include "server/api/routes/routes.h"

namespace quav::records::handler {
namespace {

using httpapi::testing::Client;
using httpapi::testing::Response;
using nlohmann::json;
using server::testing::AccountServer;
using server::testing::Reply;

constexpr int64_t kMiB = int64_t{1} << 20;

// The limits are written out as numbers so that a change to the formula in BodyLimit shows: 14 MiB
// * 4 / 3 is 19573418, plus 1048576 gives 20621994. UpdateOrgBotAvatar is there because its name
// resembles a listed one yet must get the default.
TEST(RecordsBodyLimits, ByTheOperationsNameAlone) {
  struct Case {
    std::string_view op;
    int64_t limit;
  };
  const Case cases[] = {
      {"Recognize", 16777216},       {"UpdateMyAvatar", 12233386},
      {"AttachChatImage", 20621994}, {"AttachSessionOpFile", 20621994},
      {"SendChatMessage", kMiB},     {"UpdateOrgBotAvatar", kMiB},
  };
  for (const Case& c : cases) EXPECT_EQ(BodyLimit(c.op), c.limit) << c.op;
}

TEST(RecordsAccountRoutes, EveryServiceButAdminHasItsOperationsInTheTablesOrder) {
  for (const routes::Service& s : routes::ServerServices) {
    std::vector<std::string> want;
    for (const routes::Op& op : s.Ops) want.push_back(routes::pattern(op.Method, op.Path));
    // A null service will do here: New only captures the pointer, and it is first used when a
    // request is served. Comparing whole vectors checks the order as well as the set of patterns.
    EXPECT_EQ(New(nullptr, s)->Patterns(), want) << s.Name;
  }
}

// Runs the whole path of a request: a client on a Unix socket, the gateway, the muxes under test,
// a real service and the scripted account server. Tests script server_ first, call Do, then look
// at what server_ received.
class RecordsRoutesTest : public service::testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // Lets go of the base fixture's service, since real_ is built below over the same store.
    svc_.reset();
    // The login carries the scripted server's URL, so calls passed on for this account arrive at
    // server_.
    login_.Set(service::testing::Login("acc_1", "tok_1", server_.Url()));
    service::Options o;
    // The options point at fixture members, so client_ and login_ must outlive real_.
    o.Server = &client_;
    o.Login = &login_;
    o.Log = base::log::Logger(logged_);
    real_ = service::Service::New(*st_, std::move(o));
    auto mux = std::make_shared<routes::Mux>();
    gateway_ = std::make_shared<Both>();
    for (const routes::Service& s : routes::ServerServices) {
      // Only these three services are mounted; a path under any other prefix falls through to the
      // own routes.
      if (s.Name == "identity" || s.Name == "chat" || s.Name == "devices") {
        gateway_->account.push_back({std::string(s.Prefix), New(real_.get(), s)});
      }
    }
    gateway_->own = Own(real_.get());
    http_ = std::make_unique<httpapi::Server>(gateway_);
    socket_ = tmp_.path() + "/api.sock";
    http_->ListenUnix(socket_);
  }
  void TearDown() override {
    // The server closes before the service goes, because the muxes hold real_ as a raw pointer.
    // The base's teardown comes last, as real_ works on its store.
    if (http_) http_->Close();
    http_.reset();
    real_.reset();
    RecordsTest::TearDown();
  }
  Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Client::Unix(socket_).Do(method, target, body);
  }
  static json Error(const Response& r) { return json::parse(r.body)["error"]; }

  // The account routes by prefix, and the own routes for the rest.
  struct Both : base::http::Handler {
    std::vector<std::pair<std::string, std::shared_ptr<routes::Mux>>> account;
    std::shared_ptr<routes::Mux> own;
    void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
      for (auto& [prefix, mux] : account) {
        // A match at position 0 means the path starts with the prefix; the first such entry takes
        // the request.
        if (r.path.rfind(prefix, 0) == 0) return mux->ServeHTTP(w, r);
      }
      own->ServeHTTP(w, r);
    }
  };

  // Members are destroyed in reverse order, so real_ goes before the client_ and server_ it
  // depends on even if TearDown did not run.
  AccountServer server_;
  server::Client client_;
  std::unique_ptr<service::Service> real_;
  std::shared_ptr<Both> gateway_;
  std::unique_ptr<httpapi::Server> http_;
  std::string socket_;
};

// A picture update's body of exactly n bytes: data of whole base64 quads, then spaces.
std::string AvatarBody(size_t n) {
  // n must be at least 11, the size of the head and the closing quote and brace, or the unsigned
  // subtraction wraps. For 12233386 there are 3058343 quads, 12233372 characters, and 3 spaces
  // make up the rest; for one byte more the quads fit exactly and no space is needed.
  const std::string head = R"({"data":")";
  size_t quads = (n - head.size() - 2) / 4;
  std::string body = head + std::string(quads * 4, 'A') + "\"";
  body += std::string(n - body.size() - 1, ' ') + "}";
  return body;
}

TEST_F(RecordsRoutesTest, AnAvatarAtItsLimitPassesAndOneByteMoreIsRefused) {
  server_.On("identity", "UpdateMyAvatar", [](const server::testing::Request&) {
    return Reply::Json(R"({"account":{"id":"acc_1","username":"wren","display_name":"W",)"
                       R"("created_at":"2026-01-01T00:00:00.000Z"}})");
  });
  const std::string at = AvatarBody(12233386);
  ASSERT_EQ(at.size(), 12233386u);
  Response ok = Do("POST", "/identity/v1/me/avatar", at);
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 300);
  ASSERT_EQ(server_.RequestsOf("identity.UpdateMyAvatar").size(), 1u);
  // The account server must receive the body byte for byte, padding spaces included.
  EXPECT_EQ(server_.RequestsOf("identity.UpdateMyAvatar")[0].body, at);

  // Too large is the request's fault, never one to retry.
  Response over = Do("POST", "/identity/v1/me/avatar", AvatarBody(12233387));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(Error(over)["reason"].value("key", ""), "records.request_carries_at_most_mib");
  EXPECT_EQ(Error(over).value("message", ""), "a request carries at most 11 MiB");
  EXPECT_EQ(Error(over).value("field", ""), "body");
  // The count is still 1, so the oversized request was refused before anything was passed on.
  EXPECT_EQ(server_.RequestsOf("identity.UpdateMyAvatar").size(), 1u);

  // Any other write carries at most 1 MiB.
  Response chat =
      Do("POST", "/chat/v1/chats/ch_1/messages", R"({"body":")" + std::string(kMiB, 'x') + R"("})");
  // The text alone fills 1 MiB, and the 11 bytes of JSON around it put the body over the limit.
  EXPECT_EQ(chat.status, 400);
  EXPECT_EQ(Error(chat).value("message", ""), "a request carries at most 1 MiB");
  EXPECT_TRUE(server_.RequestsOf("chat.SendChatMessage").empty());
}

TEST_F(RecordsRoutesTest, AGetsBodyIsNotReadNorSent) {
  server_.Answer("devices", "ListDevices", Reply::Json(R"({"items":[]})"));
  // The body is twice the default limit, so a 200 shows that a GET skips the size check
  // altogether.
  Response r = Do("GET", "/devices/v1/devices", std::string(2 * kMiB, 'x'));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(server_.RequestsOf("devices.ListDevices").size(), 1u);
  EXPECT_EQ(server_.RequestsOf("devices.ListDevices")[0].body, "");
}

// Covers both layers that can refuse: binding, with host. reasons for a bad integer, bad JSON or
// an oversized body, and the service, with records. reasons. An oversized body has a different
// reason here than on the account routes, as SyncNow is bound through Mounts::Body. The pull=yes
// case passes because an unknown value reads as false.
TEST_F(RecordsRoutesTest, TheOwnRoutesBindTheirQueryAndBody) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reason;   // of a refusal
    std::string message;  // of a refusal
  };
  const Case cases[] = {
      {"GET", "/records/v1/sync/wait?wait_ms=soon", "", 400, "host.must_integer",
       "wait_ms must be an integer"},
      {"POST", "/records/v1/sync/now", "{not json", 400, "host.request_body_not_valid_json", ""},
      {"POST", "/records/v1/sync/now", R"({"wait_ms":")" + std::string(kMiB, '1') + "\"}", 400,
       "host.request_body_over_bytes", ""},
      {"GET", "/records/v1/search?query=-draft", "", 400, "records.name_at_least_one_word", ""},
      {"GET", "/records/v1/search?query=hello", "", 422, "records.host_keeps_no_copy_search", ""},
      {"GET", "/records/v1/memory/search?query=%20", "", 400, "records.query_must_1_characters",
       "query must be 1 to 200 characters"},
      {"GET", "/records/v1/usage?since=soon", "", 400, "records.since_time_rfc_3339", ""},
      {"GET", "/records/v1/usage?pull=yes", "", 200, "", ""},
      {"GET", "/records/v1/sync/wait?wait_ms=0", "", 200, "", ""},
      {"GET", "/records/v1/sync", "", 200, "", ""},
  };
  for (const Case& c : cases) {
    Response r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    // A case without a reason expects success, so there is no error object to look into.
    if (c.reason.empty()) continue;
    EXPECT_EQ(Error(r)["reason"].value("key", ""), c.reason) << c.target;
    // An empty message in the table means the text is not compared, only the reason's key.
    if (!c.message.empty()) EXPECT_EQ(Error(r).value("message", ""), c.message) << c.target;
  }
}

}  // namespace
}  // namespace quav::records::handler
