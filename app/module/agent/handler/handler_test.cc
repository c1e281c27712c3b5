// The hosted-agent routes served on a Unix socket over a real service on a fresh store.
#include "app/module/agent/handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/module/agent/service/service.h"
#include "app/module/agent/service/service_testing.h"
#include "server/api/routes/routes.h"

namespace quav::agent::handler {
namespace {

using httpapi::testing::Client;
using httpapi::testing::Response;
using nlohmann::json;

// Talks to the router as a client does, over a socket in the fixture's temporary folder, so
// routing, the binding of path and body, the service and the error bodies are tested together.
class RoutesTest : public service::testing::ServiceTest {
 protected:
  // The service is started before the router is built over it, and the socket opens last, so no
  // request can arrive at a half-built server.
  void SetUp() override {
    ServiceTest::SetUp();
    svc_ = NewService();
    svc_->Start();
    mux_ = New(svc_.get());
    server_ = std::make_unique<httpapi::Server>(mux_);
    socket_ = tmp_.path() + "/api.sock";
    server_->ListenUnix(socket_);
  }
  void TearDown() override {
    // Closed here, while the service its routes call still exists. The pointer is null if SetUp
    // failed before making the server.
    if (server_) server_->Close();
    server_.reset();
  }

  Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Client::Unix(socket_).Do(method, target, body);
  }
  // The body of a create of the agent on the echo harness in the fixture's folder.
  std::string CreateBody(const std::string& name, const std::string& command) {
    return json{{"write_meta", {{"command_id", command}}},
                {"name", name},
                {"harness", "echo"},
                {"workdir", work_}}
        .dump();
  }
  // The command id contains the agent's name, so creating "a" and then "b" sends two distinct
  // commands and not a repeat of one.
  json Create(const std::string& name) {
    Response r = Do("POST", "/agent/v1/agents", CreateBody(name, "create-" + name));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  std::vector<std::string> Listed() {
    Response r = Do("GET", "/agent/v1/agents");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    // A body without "items" reads as an empty list, so a test need not care how an empty list is
    // encoded.
    json items = json::parse(r.body).value("items", json::array());
    for (const json& a : items) names.push_back(a["name"].get<std::string>());
    return names;
  }
  // Expects an error body; on a success body the lookup of the key throws and fails the test.
  static std::string ReasonOf(const Response& r) {
    json e = json::parse(r.body)["error"];
    return e["reason"]["key"].get<std::string>();
  }

  // Members are destroyed in reverse order: the server, then the router, then the service the
  // router points to.
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<routes::Mux> mux_;
  std::unique_ptr<httpapi::Server> server_;
  std::string socket_;
};

TEST_F(RoutesTest, TheSevenRoutesOfTheTable) {
  std::vector<std::string> want;
  // The expected patterns come from the route table itself, so the test follows a changed path
  // without an edit.
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name != "agent") continue;
    for (const routes::Op& op : s.Ops) want.push_back(op.Pattern());
  }
  std::vector<std::string> got = mux_->Patterns();
  // Mounted by name in the table's order.
  EXPECT_EQ(got, want);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  // The fixed count fails when the table gains or loses an operation, even if router and table
  // still agree with each other.
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(got, want);
}

TEST_F(RoutesTest, CreateGetListAndTheOperationsOnOneAgent) {
  json made = Create("a");
  EXPECT_EQ(made["agent"]["name"], "a");
  EXPECT_EQ(made["agent"]["harness"], "echo");
  Create("b");

  Response got = Do("GET", "/agent/v1/agents/a");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["agent"]["workdir"], work_);

  // The list takes no query: whatever is asked, every agent.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a", "b"}));
  Response queried = Do("GET", "/agent/v1/agents?query=x&subject=y");
  ASSERT_EQ(queried.status, 200) << queried.body;
  EXPECT_EQ(json::parse(queried.body)["items"].size(), 2u);

  // Each route reaches its own operation, on the agent its path names.
  Response paused = Do("POST", "/agent/v1/agents/a/pause", R"({"write_meta":{"command_id":"p"}})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(json::parse(paused.body)["agent"]["paused"], true);
  Response resumed =
      Do("POST", "/agent/v1/agents/a/resume", R"({"write_meta":{"command_id":"r"}})");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  // An agent that is not paused may come back without the field, so absent and false both pass.
  EXPECT_EQ(json::parse(resumed.body)["agent"].value("paused", false), false);
  Response deleted =
      Do("POST", "/agent/v1/agents/b/delete", R"({"write_meta":{"command_id":"d"}})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(json::parse(deleted.body).contains("receipt"));
  // Only "b" was deleted; "a", paused and resumed before, is still listed.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a"}));

  Response gone = Do("GET", "/agent/v1/agents/b");
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(ReasonOf(gone), "agent.device_hosts_no_agent");
}

TEST_F(RoutesTest, ThePathNamesTheAgentOverTheBody) {
  Create("a");
  Create("b");
  // The path says "a" and the body "b". Were the body to win, the new description would land on
  // "b", which is read back below to rule that out.
  Response r = Do("POST", "/agent/v1/agents/a",
                  R"({"write_meta":{"command_id":"u"},"name":"b","description":"changed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["agent"]["name"], "a");
  EXPECT_EQ(json::parse(r.body)["agent"]["description"], "changed");
  Response b = Do("GET", "/agent/v1/agents/b");
  ASSERT_EQ(b.status, 200) << b.body;
  // The create gave no description, so an empty one means that "b" was left alone.
  EXPECT_EQ(json::parse(b.body)["agent"]["description"], "");

  // The same for the operations named by the path and the body alike.
  Response paused =
      Do("POST", "/agent/v1/agents/a/pause", R"({"write_meta":{"command_id":"p"},"name":"b"})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(json::parse(paused.body)["agent"]["name"], "a");
}

TEST_F(RoutesTest, BodiesRefusedBeforeTheService) {
  // A body of exactly the limit is read; one byte more is not.
  std::string fits = CreateBody("fits", "c-fits");
  // JSON allows trailing spaces, so the padding brings the body to exactly 1048576 bytes and
  // leaves it valid; its size is the only thing under test.
  fits.append(static_cast<size_t>(kBodyMax) - fits.size(), ' ');
  Response ok = Do("POST", "/agent/v1/agents", fits);
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);

  std::string over = CreateBody("over", "c-over");
  // Padded to 1048577 bytes and otherwise just as valid, so a refusal can only be about the size.
  over.append(static_cast<size_t>(kBodyMax) + 1 - over.size(), ' ');
  Response big = Do("POST", "/agent/v1/agents", over);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(ReasonOf(big), "host.request_body_over_bytes");
  EXPECT_EQ(json::parse(big.body)["error"]["message"], "request body is over 1048576 bytes");

  // The path names an agent that exists, so the refusal comes from the body and not from a missing
  // agent.
  Response bad = Do("POST", "/agent/v1/agents/fits", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ReasonOf(bad), "host.request_body_not_valid_json");

  // "over" must be absent: its request was refused before an agent was made.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"fits"}));
}

TEST_F(RoutesTest, UnknownPathsAndMethods) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/agent/v1/nothing", 404},           {"GET", "/agent/v1/agents/a/b/c", 404},
      {"POST", "/agent/v1/agents/a/archive", 404}, {"DELETE", "/agent/v1/agents/a", 405},
      {"GET", "/agent/v1/agents/a/pause", 405},    {"PUT", "/agent/v1/agents", 405},
  };
  // A path that no route has gives 404, and a path served only under other methods gives 405.
  // "/agent/v1/agents/a" answers GET and POST, so DELETE on it is 405, while "archive" is no
  // operation at all.
  for (const Case& c : cases) {
    Response r = Do(c.method, c.target, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
  }
}

}  // namespace
}  // namespace quav::agent::handler
