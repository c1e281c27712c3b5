// The terminal routes served over a real socket: how their query integers are read and which
// refusals a client meets for values the routes cannot take.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/module/terminal/handler/handler.h"
#include "app/module/terminal/handler/testutil.h"
#include "base/base64.h"
#include "server/api/model/codec.h"
#include "server/api/model/terminal.h"
#include "server/api/routes/routes.h"

namespace quav::terminal::handler {
namespace {

using namespace std::chrono_literals;
using httpapi::testing::Client;
using httpapi::testing::Response;

// The module behind a real server on a Unix socket.
class BindingTest : public testing::ModuleTest {
 protected:
  BindingTest() : ModuleTest("terminal_binding_test") {}
  std::unique_ptr<httpapi::Server> server_;
  std::string socket_;

  void SetUp() override {
    ModuleTest::SetUp();
    server_ = std::make_unique<httpapi::Server>(m_.Handler);
    socket_ = tmp_.path() + "/api.sock";
    server_->ListenUnix(socket_);
  }
  void TearDown() override {
    server_->Close();
    ModuleTest::TearDown();
  }

  Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Client::Unix(socket_).Do(method, target, body);
  }

  // The reason key and field of a refusal's envelope.
  static std::pair<std::string, std::string> Refusal(const Response& a) {
    auto e = nlohmann::json::parse(a.body)["error"];
    return {e["reason"]["key"].get<std::string>(), e.value("field", "")};
  }
};

TEST_F(BindingTest, OutputQueryIntegersReadAsTheBinderReadsThem) {
  Response opened = Do("POST", "/terminal/v1/terminals",
                       R"({"write_meta":{"command_id":"c1"},"cols":100,"rows":30})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id = api::FromJSON<api::OpenTerminalResult>(opened.body).Terminal->ID;
  const std::string output = "/terminal/v1/terminals/" + id + "/output?";

  // At least ten bytes of output and a second size, so that offsets and cursors have room.
  std::string typed;
  base::AppendBase64(typed, "echo 0123456789\n");
  ASSERT_EQ(
      Do("POST", "/terminal/v1/terminals/" + id + "/input", R"({"data":")" + typed + "\"}").status,
      200);
  // Long polls, each answered by new output or after its wait; a few silent ones mean a fault.
  std::string seen;
  for (int64_t from = 0, polls = 0; seen.find("0123456789") == std::string::npos; ++polls) {
    ASSERT_LT(polls, 8) << "no echo in the output: " << seen;
    Response a = Do("GET", output + "wait_ms=5000&from=" + std::to_string(from));
    ASSERT_EQ(a.status, 200) << a.body;
    auto r = api::FromJSON<api::TerminalOutputResult>(a.body);
    ASSERT_FALSE(r.Ended) << seen;
    seen += r.GetData();
    from = r.Next;
  }
  ASSERT_EQ(
      Do("POST", "/terminal/v1/terminals/" + id + "/resize", R"({"cols":120,"rows":40})").status,
      200);

  // "+" in a query is a space: a plus sign comes as %2B.
  struct Answered {
    std::string query;
    int64_t offset;
    std::optional<size_t> bytes;  // none: whatever the shell wrote
    std::vector<int> cols;        // of a geometry read: the sizes it returns
  } answered[] = {
      {"from=%2B5&max=%2B3", 5, 3, {}},
      {"from=007&max=002", 7, 2, {}},
      {"from=-0&max=1", 0, 1, {}},
      {"geometry_after=%2B1", 0, std::nullopt, {120}},
      {"geometry_after=000", 0, std::nullopt, {100, 120}},
  };
  for (const Answered& c : answered) {
    Response a = Do("GET", output + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    auto r = api::FromJSON<api::TerminalOutputResult>(a.body);
    EXPECT_EQ(r.Offset, c.offset) << c.query;
    if (c.bytes) {
      EXPECT_EQ(r.GetData().size(), *c.bytes) << c.query;
    }
    if (c.cols.empty()) continue;
    std::vector<int> cols;
    for (const auto& g : r.GetGeometry()) cols.push_back(g->Cols);
    EXPECT_EQ(cols, c.cols) << c.query;
    EXPECT_EQ(r.GetGeometryNext(), 2) << c.query;
  }

  struct Refused {
    std::string query, reason;
  } refused[] = {
      {"from=-1", "terminal.from_must_not_negative"},
      {"from=", "terminal.from_must_integer"},
      {"from", "terminal.from_must_integer"},
      {"from=9223372036854775808", "terminal.from_must_integer"},
      {"from=-9223372036854775809", "terminal.from_must_integer"},
      {"from=+5", "terminal.from_must_integer"},
      {"from=%205", "terminal.from_must_integer"},
      {"from=5%20", "terminal.from_must_integer"},
      {"from=%2B-5", "terminal.from_must_integer"},
      {"from=0x5", "terminal.from_must_integer"},
      {"from=five", "terminal.from_must_integer"},
      {"geometry_after=-1", "terminal.geometry_after_must_not_negative"},
      {"geometry_after=", "terminal.geometry_after_must_integer"},
      {"geometry_after=99999999999999999999", "terminal.geometry_after_must_integer"},
      {"geometry_after=%201", "terminal.geometry_after_must_integer"},
      {"geometry_after=1.0", "terminal.geometry_after_must_integer"},
      {"max=%2B5000000000", "host.must_integer"},
      {"wait_ms=%20", "host.must_integer"},
  };
  for (const Refused& c : refused) {
    Response a = Do("GET", output + c.query);
    EXPECT_EQ(a.status, 400) << c.query << " " << a.body;
    std::string field = c.query.substr(0, c.query.find('='));
    EXPECT_EQ(Refusal(a), std::make_pair(c.reason, field)) << c.query;
  }
}

TEST_F(BindingTest, AWriteWithoutWriteMetaMeetsTheCommandIdRefusal) {
  Response opened = Do("POST", "/terminal/v1/terminals", R"({"write_meta":{"command_id":"c1"}})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id = api::FromJSON<api::OpenTerminalResult>(opened.body).Terminal->ID;

  // Left out or null: the refusal clients word, as for an absent id.
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/terminal/v1/terminals", "{}"},
      {"/terminal/v1/terminals", R"({"write_meta":null,"cols":80})"},
      {"/terminal/v1/terminals", R"({"cols":80,"rows":24,"dir":"/"})"},
      {"/terminal/v1/terminals/" + id + "/close", "{}"},
      {"/terminal/v1/terminals/" + id + "/close", R"({"write_meta":null})"},
  };
  for (const Case& c : cases) {
    Response a = Do("POST", c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << c.body << " " << a.body;
    EXPECT_EQ(Refusal(a), std::make_pair(std::string("common.write_meta_command_id_required"),
                                         std::string("write_meta.command_id")))
        << c.target << " " << c.body;
  }
  // None of them opened or closed a terminal.
  auto listed = api::FromJSON<api::ListTerminalsResult>(Do("GET", "/terminal/v1/terminals").body);
  ASSERT_EQ(listed.GetItems().size(), 1u);
  EXPECT_EQ(listed.GetItems()[0]->ID, id);
}

}  // namespace
}  // namespace quav::terminal::handler
