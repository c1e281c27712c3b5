// The link routes served on a Unix socket over a real service on a fresh store.
#include "app/module/link/handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/testing/account_server.h"
#include "app/caller/server/testing/accounts.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/module/link/service/service.h"
#include "app/module/link/service/service_testing.h"
#include "app/port/testing/host.h"
#include "server/api/routes/routes.h"

namespace quav::link::handler {
namespace {

using httpapi::testing::Client;
using httpapi::testing::Response;
using nlohmann::json;

// Each request travels the whole way: socket, HTTP server, mux, then the service made on the base
// fixture's store.
class LinkRoutesTest : public service::testing::AccountFixture {
 protected:
  // The base fixture comes first because it provides the store and the temporary directory. The
  // service is made before the mux, which keeps a raw pointer to it, and the server starts
  // listening last.
  void SetUp() override {
    AccountFixture::SetUp();
    service::Options o;
    o.Owners = &owners_;
    svc_ = Make(std::move(o));
    mux_ = New(svc_.get());
    http_ = std::make_unique<httpapi::Server>(mux_);
    socket_ = tmp_.path() + "/api.sock";
    http_->ListenUnix(socket_);
  }
  // The server stops before the service is destroyed, as its handlers call through a raw service
  // pointer. The null check covers a SetUp that ended before the server was made.
  void TearDown() override {
    if (http_) http_->Close();
    http_.reset();
    svc_.reset();
    AccountFixture::TearDown();
  }
  Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Client::Unix(socket_).Do(method, target, body);
  }
  // Gives "" only when the reason object has no key. A body that is not JSON, or one without an
  // error reason, throws and so fails the test.
  static std::string ReasonOf(const Response& r) {
    return json::parse(r.body)["error"]["reason"].value("key", "");
  }

  port::testing::FakeOwnerSwitcher owners_;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<routes::Mux> mux_;
  std::unique_ptr<httpapi::Server> http_;
  std::string socket_;
};

TEST_F(LinkRoutesTest, TheElevenRoutesOfTheTableInItsOrder) {
  std::vector<std::string> want;
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name != "link") continue;
    for (const routes::Op& op : s.Ops) want.push_back(op.Pattern());
  }
  // The count is checked on its own so that a route dropped from both the table and the mux still
  // fails here.
  EXPECT_EQ(mux_->Patterns().size(), 11u);
  EXPECT_EQ(mux_->Patterns(), want);
}

TEST_F(LinkRoutesTest, SignInStatusAndThePathOverTheBody) {
  Response in =
      Do("POST", "/link/v1/sign-in",
         R"({"write_meta":{"command_id":"c1"},"email":"ann@example.com","password":"pw"})");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_TRUE(json::parse(in.body)["status"]["signed_in"].get<bool>());
  Response st = Do("GET", "/link/v1/status");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(json::parse(st.body)["status"]["username"], "ann");
  EXPECT_TRUE(json::parse(st.body)["status"].contains("switch_cost"));

  // The owner of the path is acted on, not the body's.
  api::OwnerOnDevice other;
  // Only the owner ending in aa is on the device. Had the body's owner, ending in bb, been used,
  // the removal would be refused and the list would keep its entry.
  other.Owner = "a-00000000000000aa";
  owners_.others = {other};
  Response removed =
      Do("POST", "/link/v1/owners/a-00000000000000aa/remove",
         R"({"write_meta":{"command_id":"r1"},"owner":"a-00000000000000bb","confirmed":true})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(owners_.others.empty());
  // And the device of the path: this one, revoked.
  Response revoked = Do("POST", "/link/v1/devices/" + st_->DeviceID() + "/revoke",
                        R"({"write_meta":{"command_id":"v1"},"id":"dev_other"})");
  // A 200 alone would not tell which id was used; the device in the answer does, as the body named
  // dev_other.
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(json::parse(revoked.body)["device"]["id"], st_->DeviceID());
}

TEST_F(LinkRoutesTest, AReconnectNeedsAJSONBody) {
  // With no body the decoding fails and the service is not asked. "{}" decodes, so the second
  // request gets as far as the service's own refusal for a host that is signed out.
  Response empty = Do("POST", "/link/v1/device/reconnect");
  EXPECT_EQ(empty.status, 400) << empty.body;
  EXPECT_EQ(ReasonOf(empty), "host.request_body_not_valid_json");
  Response signed_out = Do("POST", "/link/v1/device/reconnect", "{}");
  EXPECT_EQ(ReasonOf(signed_out), "link.host_signed_out_run_quav") << signed_out.body;
  // One byte over the limit: 1048577 spaces against a kBodyMax of 1048576.
  Response big = Do("POST", "/link/v1/sign-in", std::string(kBodyMax + 1, ' '));
  EXPECT_GE(big.status, 400);
  // None of the three requests led to a call to the account server.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace quav::link::handler
