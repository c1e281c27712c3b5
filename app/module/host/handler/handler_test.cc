// The host routes served on a Unix socket over a real service on a fresh store and a
// configuration folder of the test's own.
#include "app/module/host/handler/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "app/module/host/service/service.h"
#include "app/module/host/service/service_testing.h"
#include "app/port/testing/session.h"
#include "server/api/routes/routes.h"

namespace quav::host::handler {
namespace {

using httpapi::testing::Client;
using httpapi::testing::Response;
using nlohmann::json;
using ::testing::HasSubstr;

// Each test gets a service, a mux over it and a server over that, listening on a socket in the
// test's temporary folder. SetUp serves with a default set of options; a test that needs others
// closes the server and calls Serve again.
class RoutesTest : public service::testing::HostServiceTest {
 protected:
  // Builds from the inside out, since the mux is given a bare pointer to the service. On a second
  // call the old service goes first, while the old mux still points at it, so the caller must
  // close the server before calling again.
  void Serve(service::Options o) {
    svc_ = std::make_unique<service::Service>(st_.get(), std::move(o));
    mux_ = New(svc_.get());
    server_ = std::make_unique<httpapi::Server>(mux_);
    socket_ = tmp_.path() + "/api.sock";
    server_->ListenUnix(socket_);
  }
  void SetUp() override {
    HostServiceTest::SetUp();
    service::Options o = Opts();
    o.Settings = Config();
    // Stop hands back the function that does the stopping, and stops_ moves only when that inner
    // function runs. A refused request can so be told from one carried out.
    o.Stop = [this]() -> std::function<void()> { return [this] { ++stops_; }; };
    Serve(std::move(o));
  }
  // Ends in the reverse order of Serve: the server stops taking requests before the mux and the
  // service behind them go. The null check covers a server that was not built.
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
    mux_.reset();
    svc_.reset();
    HostServiceTest::TearDown();
  }
  Response Do(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Client::Unix(socket_).Do(method, target, body);
  }
  // Indexing a parsed object that has no "error" gives a null rather than throwing, so an
  // unexpected answer shows up as a failed comparison of the key or field.
  static json Error(const Response& r) { return json::parse(r.body)["error"]; }

  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<routes::Mux> mux_;
  std::unique_ptr<httpapi::Server> server_;
  std::string socket_;
  int stops_ = 0;
};

// The expected set comes from the route table itself, while the count is pinned here, so a route
// added to the table fails this test until the number is changed.
TEST_F(RoutesTest, TheSixteenRoutesOfTheTableInItsOrder) {
  std::vector<std::string> want;
  for (const routes::Service& s : routes::HostServices) {
    if (s.Name != "host") continue;
    for (const routes::Op& op : s.Ops) want.push_back(op.Pattern());
  }
  std::vector<std::string> got = mux_->Patterns();
  // Asserted rather than expected, because front() and back() below have no meaning on an empty
  // list.
  ASSERT_EQ(got.size(), 16u);
  // Sorted copies compare the two sets whatever their order; the order is then checked at its two
  // ends, on the unsorted list.
  std::sort(want.begin(), want.end());
  std::vector<std::string> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, want);
  EXPECT_EQ(got.front(), "GET /host/v1/status");
  EXPECT_EQ(got.back(), "POST /host/v1/update/restart");
}

TEST_F(RoutesTest, BodiesAreRequiredRecords) {
  // No body at all is refused, although the operation needs nothing from it: the smallest body
  // accepted is an empty object. The count staying at 0 shows the refusal came before the host was
  // told to stop.
  Response empty = Do("POST", "/host/v1/stop");
  EXPECT_EQ(empty.status, 400) << empty.body;
  EXPECT_EQ(Error(empty)["reason"]["key"], "host.request_body_not_valid_json");
  EXPECT_EQ(stops_, 0);
  Response stopped = Do("POST", "/host/v1/stop", "{}");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stops_, 1);

  // The body reads well this time, so the answer is 422 and not 400: the refusal is about what
  // this host can do, not about how the request was written.
  Response restart = Do("POST", "/host/v1/restart", "{}");
  EXPECT_EQ(restart.status, 422) << restart.body;
  EXPECT_EQ(Error(restart)["reason"]["key"], "host.host_cannot_start_itself_again");

  // One byte over the limit. Blanks are no JSON either, so the key expected here shows that the
  // size is what gets reported, not the content.
  Response big = Do("POST", "/host/v1/backup", std::string(kBodyMax + 1, ' '));
  EXPECT_EQ(Error(big)["reason"]["key"], "host.request_body_over_bytes");
}

// Without an index the reads answer why and the writes refuse: the routes are bound to the
// service, query flags included.
TEST_F(RoutesTest, TheUpdateRoutesAnswerWithoutAnIndex) {
  for (std::string_view path : {"/host/v1/update", "/host/v1/update?notes=true"}) {
    Response check = Do("GET", path);
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_EQ(json::parse(check.body)["update"]["why"], "no release index: set update.url");
    EXPECT_EQ(json::parse(check.body)["update"]["available"], false);
  }
  // The notes answer carries its reason at the top level, not under "update" as the check does,
  // and its list is an empty array rather than null.
  Response notes = Do("GET", "/host/v1/update/notes?full=1");
  ASSERT_EQ(notes.status, 200) << notes.body;
  EXPECT_EQ(json::parse(notes.body)["why"], "no release index: set update.url");
  EXPECT_EQ(json::parse(notes.body)["releases"], json::array());

  // Both writes carry a command id, so that the refusals seen are those of the missing index and
  // of the restart, not of an incomplete write_meta.
  Response apply = Do("POST", "/host/v1/update", R"({"write_meta":{"command_id":"c1"}})");
  EXPECT_EQ(apply.status, 422) << apply.body;
  EXPECT_EQ(Error(apply)["reason"]["key"], "host.update_no_index");
  Response restart = Do("POST", "/host/v1/update/restart",
                        R"({"write_meta":{"command_id":"c2"},"version":"v1.0.0"})");
  EXPECT_EQ(restart.status, 422) << restart.body;
  EXPECT_EQ(Error(restart)["reason"]["key"], "host.host_cannot_restart_itself_stop");
}

TEST_F(RoutesTest, SettingsAreBoundFromThePathTheBodyAndTheQuery) {
  // The path and the body name different settings on purpose: aaa.word must win over aaa.folder,
  // or a write could land on a setting the URL does not name.
  Response set = Do("PUT", "/host/v1/settings/aaa.word",
                    R"({"write_meta":{"command_id":"c1"},"name":"aaa.folder","value":"fancy"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json::parse(set.body)["setting"]["name"], "aaa.word") << "the path names it";
  EXPECT_EQ(json::parse(set.body)["setting"]["pending_value"], "fancy");

  Response got = Do("GET", "/host/v1/settings/aaa.word");
  ASSERT_EQ(got.status, 200) << got.body;
  Response listed = Do("GET", "/host/v1/settings?module=aaa");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json items = json::parse(listed.body)["items"];
  // Without this an empty list would pass the loop below unchecked.
  EXPECT_FALSE(items.empty());
  for (const json& i : items) EXPECT_EQ(i["module"], "aaa");

  // The id is given twice to pin down which one is taken: d1, the first, comes back in the
  // receipt.
  Response reset = Do("DELETE", "/host/v1/settings/aaa.word?command_id=d1&command_id=d2");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(json::parse(reset.body)["receipt"]["command_id"], "d1") << "the first value counts";
  // A revision that does not match is a conflict, 409, and the answer names the field at fault.
  Response stale = Do("DELETE", "/host/v1/settings/aaa.word?command_id=d3&revision=old");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(Error(stale)["field"], "revision");
}

TEST_F(RoutesTest, TheLogsLimitMustBeAnInteger) {
  // A limit that is present but empty is as wrong as a word; it does not count as left out.
  for (const char* q : {"limit=ten", "limit="}) {
    Response r = Do("GET", std::string("/host/v1/logs?") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(Error(r)["field"], "limit") << q;
    EXPECT_EQ(Error(r)["reason"]["key"], "host.must_integer") << q;
  }
  // An empty level, unlike an empty limit, is let through.
  Response ok = Do("GET", "/host/v1/logs?limit=5&level=");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["kept"], false);
}

TEST_F(RoutesTest, AHandOffsWaitsThatDoNotReadAreIgnored) {
  // "soon" is no number, yet the request gets as far as the check for a session service and ends
  // in 422. Had the wait been read as strictly as the limit of the logs, the answer would be a
  // 400.
  Response r = Do("POST", "/host/v1/sessions/se_1/handoff?prompt_wait_ms=soon",
                  R"({"write_meta":{"command_id":"h1"},"prompt_wait_ms":5})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(Error(r)["reason"]["key"], "host.sessions_no_handoff")
      << "this host composes no session service";
}

// The session service's side of a hand-off ask: each ask as "<command id> <session>".
class Handoffs : public port::testing::FakeHostSessions {
 public:
  // Keeps the ids and drops the waits, so a test can tell both that an ask arrived and for which
  // session.
  std::string AskHandoff(const base::Context&, const std::string& command_id,
                         const std::string& session, const std::string&, int64_t,
                         int64_t) override {
    asked.push_back(command_id + " " + session);
    return "the hand-off";
  }
  std::vector<std::string> asked;
};

// A hand-off ask is refused as the operation orders its checks, its session's first, and an
// ask without a command id under its own key, whether write_meta is absent or empty.
TEST_F(RoutesTest, AHandOffAskWithoutACommandIdIsRefusedUnderItsOwnKey) {
  // The server must be closed before Serve replaces the service it answers from.
  server_->Close();
  // Shared with the options, so the test can still read what was asked once they are moved into
  // the service.
  auto handoffs = std::make_shared<Handoffs>();
  service::Options o = Opts();
  o.Sessions = handoffs;
  Serve(std::move(o));
  struct Case {
    std::string session, body, key, field;
  } cases[] = {
      {"se_1", "{}", "host.give_command_id_handoff_asks", "write_meta"},
      {"se_1", R"({"write_meta":null})", "host.give_command_id_handoff_asks", "write_meta"},
      {"se_1", R"({"write_meta":{}})", "host.give_command_id_handoff_asks", "write_meta"},
      {"se_1", R"({"write_meta":{"command_id":""}})", "host.give_command_id_handoff_asks",
       "write_meta"},
      {"se_1", R"({"write_meta":{"command_id":"bad id"}})", "common.must_1_128_characters_letters",
       "command_id"},
      {"se%201", "{}", "common.must_1_128_characters_letters", "session"},
  };
  // The last case decodes to the session "se 1" and also lacks a command id. Getting the session's
  // refusal shows that the session is checked first.
  for (const Case& c : cases) {
    Response r = Do("POST", "/host/v1/sessions/" + c.session + "/handoff", c.body);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
    EXPECT_EQ(Error(r)["reason"]["key"], c.key) << c.session << " " << c.body;
    EXPECT_EQ(Error(r)["field"], c.field) << c.session << " " << c.body;
  }
  // None of the refused asks reached the session service.
  EXPECT_TRUE(handoffs->asked.empty());

  Response asked =
      Do("POST", "/host/v1/sessions/se_1/handoff", R"({"write_meta":{"command_id":"h1"}})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(json::parse(asked.body)["handoff"], "the hand-off");
  EXPECT_EQ(handoffs->asked, std::vector<std::string>{"h1 se_1"});
}

TEST_F(RoutesTest, AnEventStreamStartsWithAnEventAndRefusesAListAsItsHolder) {
  // The holder is "[]" once decoded: valid JSON, but not an object. The stream below is given
  // {"id":"p"}.
  Response list = Do("GET", "/host/v1/events?holder=%5B%5D");
  EXPECT_EQ(list.status, 400) << list.body;
  EXPECT_EQ(Error(list)["reason"]["key"], "host.holder_must_sessionholder_json_object");
  EXPECT_EQ(Error(list)["field"], "holder");

  Client c = Client::Unix(socket_);
  // Start returns the head while the stream stays open; the events are then read one at a time
  // from the same client.
  Response head = c.Start("GET", "/host/v1/events?holder=%7B%22id%22%3A%22p%22%7D");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header.Get("Cache-Control"), "no-store");
  std::optional<std::string> first = c.NextEvent();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ::testing::StartsWith("event: event\ndata: {"));
  EXPECT_THAT(*first, HasSubstr("\"status\":0"));
  c.Close();
}

// The stream's heartbeat comes on the wire as a frame of its own after 15 s with nothing to tell,
// and again after the next 15; the command line reads it and prints nothing for it.
TEST_F(RoutesTest, AQuietStreamSendsItsHeartbeat) {
  Client c = Client::Unix(socket_);
  ASSERT_EQ(c.Start("GET", "/host/v1/events").status, 200);
  // The opening event is taken off first, so that the next frame read is the heartbeat.
  ASSERT_TRUE(c.NextEvent());
  // Two rounds, because the second beat shows that the stream sets its deadline anew after sending
  // one.
  for (int beat = 0; beat < 2; ++beat) {
    // Waits until the stream is itself waiting for this deadline. Were the clock moved earlier,
    // the stream would count its 15 s from the later time and the heartbeat would not come.
    clock_.AwaitDeadline(base::Later(clock_.Steady(), service::kHeartbeat));
    clock_.Advance(service::kHeartbeat);
    EXPECT_EQ(c.NextEvent().value_or(""), "event: heartbeat\ndata: {}\n\n") << beat;
  }
  c.Close();
}

}  // namespace
}  // namespace quav::host::handler
