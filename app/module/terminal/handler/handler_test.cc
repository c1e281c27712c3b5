#include "app/module/terminal/handler/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/platform/proc_testutil.h"
#include "app/module/terminal/handler/testutil.h"
#include "base/base64.h"
#include "base/http.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/terminal.h"
#include "server/api/routes/routes.h"
#include "server/pkg/settings/settings.h"

namespace quav::terminal::handler {
namespace {

using namespace std::chrono_literals;

std::string B64(std::string_view bytes) {
  std::string out;
  base::AppendBase64(out, bytes);
  return out;
}

// The module's handler called directly, without a server.
class HandlerTest : public testing::ModuleTest {
 protected:
  HandlerTest() : ModuleTest("terminal_handler_test") {}

  struct Answer {
    int status;
    std::string body;
  };
  Answer Do(std::string method, std::string target, std::string body = {}) {
    auto r = base::http::Request::Make(std::move(method), std::move(target), std::move(body));
    base::http::RecordingWriter w;
    m_.Handler->ServeHTTP(w, r);
    return {w.status(), w.body()};
  }
  std::string Open(const std::string& cmd) {
    Answer a =
        Do("POST", "/terminal/v1/terminals", R"({"write_meta":{"command_id":")" + cmd + R"("}})");
    EXPECT_EQ(a.status, 200) << a.body;
    size_t at = a.body.find("\"id\":\"");
    return a.body.substr(at + 6, 27);
  }
  // Where a loop of long polls has got to, for a test that acts while one of them waits.
  struct Polls {
    std::atomic<int> begun{0};      // polls begun so far
    std::atomic<int64_t> from{-1};  // the offset the latest one reads from
    // How long each one took; the polling thread's own.
    std::vector<std::chrono::steady_clock::duration> took;
  };
  // The longest a poll waits here: one that takes most of it was not woken by new output.
  static constexpr int kPollWaitMs = 30000;
  // Long-polls the output from 0 until it holds want.
  std::string OutputUntil(const std::string& id, const std::string& want, Polls* polls = nullptr) {
    std::string got;
    int64_t from = 0;
    auto deadline = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(kPollWaitMs);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (polls != nullptr) {
        polls->from = from;
        ++polls->begun;
      }
      auto began = std::chrono::steady_clock::now();
      Answer a = Do("GET", fmt::format("/terminal/v1/terminals/{}/output?from={}&wait_ms={}", id,
                                       from, kPollWaitMs));
      if (polls != nullptr) polls->took.push_back(std::chrono::steady_clock::now() - began);
      EXPECT_EQ(a.status, 200) << a.body;
      auto r = api::FromJSON<api::TerminalOutputResult>(a.body);
      got += r.GetData();
      from = r.Next;
    }
    return got;
  }
};

TEST_F(HandlerTest, SixRoutes) {
  EXPECT_EQ(m_.Handler->Patterns().size(), 6u);
  // Every route of the table's terminal service is served.
  std::vector<std::string> table;
  for (const routes::Service& svc : routes::HostServices) {
    if (svc.Name != "terminal") continue;
    for (const routes::Op& op : svc.Ops) {
      auto p = m_.Handler->Patterns();
      EXPECT_NE(std::find(p.begin(), p.end(), op.Pattern()), p.end()) << op.Name;
      table.push_back(op.Pattern());
    }
  }
  // And nothing else: the table's whole service, in its order.
  EXPECT_EQ(m_.Handler->Patterns(), table);
}

TEST_F(HandlerTest, OpenReplayTypeLongPollResizeAndClose) {
  std::string open = R"({"write_meta":{"command_id":"c1"},"cols":100,"rows":30})";
  Answer first = Do("POST", "/terminal/v1/terminals", open);
  ASSERT_EQ(first.status, 200) << first.body;
  auto opened = api::FromJSON<api::OpenTerminalResult>(first.body);
  std::string id = opened.Terminal->ID;
  EXPECT_EQ(opened.Receipt->Outcome, api::WriteOutcome::APPLIED);
  auto replay =
      api::FromJSON<api::OpenTerminalResult>(Do("POST", "/terminal/v1/terminals", open).body);
  EXPECT_EQ(replay.Terminal->ID, id);
  EXPECT_EQ(replay.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  Answer reused =
      Do("POST", "/terminal/v1/terminals", R"({"write_meta":{"command_id":"c1"},"cols":90})");
  EXPECT_EQ(reused.status, 409) << reused.body;

  // A long poll that starts before the input is answered by it.
  std::string polled;
  Polls polls;
  std::promise<pid_t> poller;
  std::thread poll([&] {
    poller.set_value(platform::testing::ThreadId());
    polled = OutputUntil(id, "typed-7", &polls);
  });
  // Typed only once a poll waits: its thread asleep before and after a look that finds nothing
  // past where it reads from.
  const pid_t tid = poller.get_future().get();
  int waiting = 0;
  EXPECT_TRUE(platform::testing::Await([&] {
    using platform::testing::kFutexWait;
    using platform::testing::SleepingIn;
    int n = polls.begun;
    int64_t from = polls.from;
    if (n == 0 || !SleepingIn(tid, {kFutexWait})) return false;
    auto now = api::FromJSON<api::TerminalOutputResult>(
        Do("GET", fmt::format("/terminal/v1/terminals/{}/output?from={}", id, from)).body);
    waiting = n;
    return now.Next == from && SleepingIn(tid, {kFutexWait}) && polls.begun == n;
  }));
  Answer in = Do("POST", "/terminal/v1/terminals/" + id + "/input",
                 R"({"id":"tm_other","data":")" + B64("echo typed-$((3+4))\n") + R"("})");
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(api::FromJSON<api::TerminalInputResult>(in.body).Written, 20);
  poll.join();
  EXPECT_NE(polled.find("typed-7"), std::string::npos) << polled;
  ASSERT_GE(polls.took.size(), static_cast<size_t>(waiting));
  EXPECT_LT(polls.took[waiting - 1], std::chrono::milliseconds(kPollWaitMs) / 2)
      << "the waiting poll ran out instead of being answered";

  Answer resized =
      Do("POST", "/terminal/v1/terminals/" + id + "/resize", R"({"cols":120,"rows":40})");
  EXPECT_EQ(resized.status, 200) << resized.body;
  auto geo = api::FromJSON<api::TerminalOutputResult>(
      Do("GET", "/terminal/v1/terminals/" + id + "/output?geometry_after=0").body);
  ASSERT_EQ(geo.GetGeometry().size(), 2u);
  EXPECT_EQ(geo.GetGeometry()[0]->Cols, 100);
  EXPECT_EQ(geo.GetGeometry()[1]->Cols, 120);
  EXPECT_EQ(geo.GetGeometryNext(), 2);

  // The path names the terminal closed, whatever the body says.
  Answer closed = Do("POST", "/terminal/v1/terminals/" + id + "/close",
                     R"({"write_meta":{"command_id":"c2"},"id":"tm_000000000000000000000000"})");
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(Do("GET", "/terminal/v1/terminals").body, "{\"items\":[]}\n");
}

TEST_F(HandlerTest, BindingRefusals) {
  std::string id = Open("c1");
  struct Case {
    std::string method, target, body;
    int status;
    std::string reason;
  };
  std::string big(1048577, ' ');
  const Case cases[] = {
      {"GET", "/terminal/v1/terminals/" + id + "/output?from=abc", "", 400,
       "terminal.from_must_integer"},
      {"GET", "/terminal/v1/terminals/tm_none/output?from=abc", "", 400,
       "terminal.from_must_integer"},
      {"GET", "/terminal/v1/terminals/" + id + "/output?geometry_after=1.5", "", 400,
       "terminal.geometry_after_must_integer"},
      {"GET", "/terminal/v1/terminals/" + id + "/output?max=5000000000", "", 400,
       "host.must_integer"},
      {"GET", "/terminal/v1/terminals/" + id + "/output?wait_ms=x", "", 400, "host.must_integer"},
      {"GET", "/terminal/v1/terminals/" + id + "/output?wait_ms=30001", "", 400,
       "terminal.wait_ms_must_0"},
      {"GET", "/terminal/v1/terminals/tm_none/output", "", 404, "terminal.no_terminal_host"},
      {"POST", "/terminal/v1/terminals/" + id + "/input", "{\"data\":\"" + big + "\"}", 400,
       "host.request_body_over_bytes"},
      {"POST", "/terminal/v1/terminals/" + id + "/input", "not json", 400,
       "host.request_body_not_valid_json"},
      {"POST", "/terminal/v1/terminals/" + id + "/resize", R"({"cols":0,"rows":1})", 400,
       "terminal.must_1_65535"},
      {"POST", "/terminal/v1/terminals", R"({"write_meta":{"command_id":"c9"},"dir":"rel"})", 400,
       "terminal.dir_must_absolute_path"},
  };
  for (const Case& c : cases) {
    Answer a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_NE(a.body.find("\"" + c.reason + "\""), std::string::npos) << c.target << a.body;
  }
}

TEST_F(HandlerTest, TheThirtyThirdTerminalIsRefused) {
  for (int i = 0; i < 32; ++i) Open("c" + std::to_string(i));
  Answer a = Do("POST", "/terminal/v1/terminals", R"({"write_meta":{"command_id":"c32"}})");
  EXPECT_EQ(a.status, 429) << a.body;
  EXPECT_NE(a.body.find("32 terminals are open, the most this host keeps (terminal.max): close "
                        "one first"),
            std::string::npos)
      << a.body;
}

TEST(Settings, TerminalModule) {
  auto m = DeclareSettings();
  ASSERT_EQ(m->Fields.size(), 9u);
  const char* keys[] = {"shell",         "start_dir",       "opens_in",      "ended",    "max",
                        "output_window", "geometry_window", "geometry_page", "code_page"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(m->Fields[i].Key, keys[i]);
  EXPECT_TRUE(m->Field("shell")->Restart);
  EXPECT_TRUE(m->Field("max")->Advanced);
}

}  // namespace
}  // namespace quav::terminal::handler
