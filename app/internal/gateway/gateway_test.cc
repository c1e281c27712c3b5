/*
 * Checks the gateway first in process and then behind a real server on a Unix socket. The
 * in-process tests mount handlers that echo their name and path, so a body shows who was chosen
 * and what path arrived. The ModuleTest fixture mounts a real Mux over the session route table,
 * and its handlers answer the id they bound beside the id the router matched. Comparing the two
 * shows whether gateway, router and binder read one path alike.
 */
#include "app/internal/gateway/gateway.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/internal/httpapi/bind.h"
#include "app/internal/httpapi/httpapi.h"
#include "app/internal/httpapi/server.h"
#include "app/internal/httpapi/testclient.h"
#include "base/error.h"
#include "server/api/model/codec.h"
#include "server/api/routes/routes.h"

namespace quav::gateway {
namespace {

using base::http::HandlerFunc;
using base::http::RecordingWriter;
using base::http::Request;
using base::http::ResponseWriter;

// One blank operation is enough, because Mount asks only that the list is not empty.
const routes::Op kOps[] = {routes::Op{}};

routes::Service Svc(std::string_view name, std::string_view prefix,
                    std::span<const routes::Op> ops = kOps) {
  return routes::Service{name, prefix, ops};
}

// A handler that answers its name and the path it was given.
std::shared_ptr<base::http::Handler> Named(std::string name) {
  // The name is captured by value, since the handler outlives this call.
  return std::make_shared<HandlerFunc>(
      [name](ResponseWriter& w, Request& r) { w.Write(name + " " + r.path); });
}

// Runs one GET straight through the gateway, with no server, and returns what was recorded.
RecordingWriter Serve(Gateway& g, const std::string& target) {
  RecordingWriter w;
  Request r = Request::Make("GET", target);
  g.ServeHTTP(w, r);
  return w;
}

// Covers accepted spellings beside near misses. "/session/v1" matches without its last slash
// because the lookup key is built from the two segments, "/session" has one segment too few, and
// "/Session" fails because the match respects case.
TEST(Gateway, RoutesByTheFirstTwoSegments) {
  Gateway g;
  g.Mount(Svc("session", "/session/v1/"), Named("session"));
  g.Mount(Svc("host", "/host/v1/"), Named("host"));
  struct Case {
    std::string target;
    std::string body;  // empty: refused
  } cases[] = {
      {"/session/v1/sessions/x", "session /session/v1/sessions/x"},
      {"/session/v1/", "session /session/v1/"},
      {"/session/v1", "session /session/v1"},
      {"/host/v1/status?x=1", "host /host/v1/status"},
      {"/session/v1/a/b/c/d", "session /session/v1/a/b/c/d"},
      {"/session", ""},
      {"/", ""},
      {"/session/v2/sessions", ""},
      {"/Session/v1/sessions", ""},
      // The prefix is read from the segments the module's router reads: empty ones dropped,
      // each decoded.
      {"//session/v1/x", "session //session/v1/x"},
      {"/session//v1/x", "session /session//v1/x"},
      {"/%73ession/v1/x", "session /session/v1/x"},
      {"/x/v1/y", ""},
  };
  for (const auto& c : cases) {
    RecordingWriter w = Serve(g, c.target);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.target;
      continue;
    }
    // An empty expected body marks a refused target, so the rest of the loop checks the error
    // answer.
    EXPECT_EQ(w.status(), 404) << c.target;
    auto e = nlohmann::json::parse(w.body());
    EXPECT_EQ(e["error"]["code"], 2);
    EXPECT_EQ(e["error"]["reason"]["key"], "host.no_service_serves");
    // The gateway reports the parsed path and not the raw target, so the expected text is parsed
    // the same way.
    std::string path = Request::Make("GET", c.target).path;
    EXPECT_EQ(e["error"]["message"], "no service serves " + path);
    EXPECT_EQ(e["error"]["reason"]["args"]["path"], path);
    EXPECT_FALSE(e["error"].contains("field"));
  }
}

// The bad segment may stand in the prefix, below it or under a service that is not mounted.
// "/nothing/v1/%2F" gives 400 and not 404, which fixes the order: segments are checked before the
// prefix is looked up.
TEST(Gateway, RefusesAPathWithASegmentThatIsNone) {
  Gateway g;
  g.Mount(Svc("session", "/session/v1/"), Named("session"));
  g.Mount(Svc("host", "/host/v1/"), Named("host"));
  const std::pair<std::string, std::string> cases[] = {
      {"/session%2Fv1/sessions", R"("session/v1")"},
      {"/session/v1%2F..%2F..%2Fhost/v1/status", R"("v1/../../host")"},
      {"/session/v1/../../host/v1/status", R"("..")"},
      {"/session/v1/sessions/A%2F..%2FB", R"("A/../B")"},
      {"/session/v1/sessions/%2e%2E", R"("..")"},
      {"/./session/v1/sessions", R"(".")"},
      {"/session/v1/sessions/x%00y", R"("x\x00y")"},
      {"/nothing/v1/%2F", R"("/")"},
  };
  // The quoted text is the decoded segment: "session%2Fv1" is one segment, reported as
  // "session/v1".
  for (const auto& [target, quoted] : cases) {
    SCOPED_TRACE(target);
    RecordingWriter w = Serve(g, target);
    EXPECT_EQ(w.status(), 400);
    auto e = nlohmann::json::parse(w.body());
    EXPECT_EQ(e["error"]["code"], 1);
    EXPECT_EQ(e["error"]["reason"]["key"], "host.not_path_segment");
    EXPECT_EQ(e["error"]["message"], quoted + " is not a path segment");
  }
}

// The first four cases break the prefix form or have no operations: wrong version, another
// service's name, no closing slash, an empty list. The last is well formed and fails only because
// its prefix is taken.
TEST(Gateway, MountRefusals) {
  Gateway g;
  g.Mount(Svc("session", "/session/v1/"), Named("first"));
  struct Case {
    routes::Service service;
    std::string error;
  } cases[] = {
      {Svc("x", "/x/v2/"), R"(gateway: service "x" has no valid route table)"},
      {Svc("x", "/y/v1/"), R"(gateway: service "x" has no valid route table)"},
      {Svc("x", "/x/v1"), R"(gateway: service "x" has no valid route table)"},
      {Svc("x", "/x/v1/", {}), R"(gateway: service "x" has no valid route table)"},
      {Svc("session", "/session/v1/"), "gateway: prefix /session/v1/ is already mounted"},
  };
  for (const auto& c : cases) {
    try {
      g.Mount(c.service, Named("second"));
      // Reached only when Mount did not throw, so an accepted bad table fails the test by name.
      ADD_FAILURE() << c.error;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // No refused Mount may leave an entry behind, not even the one that failed after the table was
  // copied.
  EXPECT_EQ(g.Mounted(), std::vector<std::string>{"/session/v1/"});
  EXPECT_EQ(Serve(g, "/session/v1/s").body(), "first /session/v1/s") << "the first stays";
}

// "Zed" is mounted last and listed first, because "Z" (0x5A) sorts before "h" (0x68) in byte
// order.
TEST(Gateway, MountedInByteOrder) {
  Gateway g;
  EXPECT_TRUE(g.Mounted().empty());
  g.Mount(Svc("session", "/session/v1/"), Named("s"));
  g.Mount(Svc("host", "/host/v1/"), Named("h"));
  g.Mount(Svc("Zed", "/Zed/v1/"), Named("z"));
  EXPECT_EQ(g.Mounted(), (std::vector<std::string>{"/Zed/v1/", "/host/v1/", "/session/v1/"}));
}

// Mounts the real tables of both lists in one gateway. Mount throws on a malformed prefix, an
// empty operation list or a prefix used twice, so adding a service that breaks one of these fails
// here.
TEST(Gateway, TheRouteTablesServicesMount) {
  Gateway g;
  for (const auto* list : {&routes::HostServices, &routes::ServerServices}) {
    for (const routes::Service& s : *list) g.Mount(s, Named(std::string(s.Name)));
  }
  EXPECT_EQ(g.Mounted().size(), routes::HostServices.size() + routes::ServerServices.size());
}

TEST(Gateway, OverTheSocket) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/quav-gw-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string socket = std::string(tmpl) + "/s";
  auto g = std::make_shared<Gateway>();
  g->Mount(Svc("session", "/session/v1/"), Named("session"));
  {
    // The inner block ends the client and the server before the directory holding their socket is
    // removed.
    httpapi::Server server(g, {.connection_context = httpapi::StreamConnection});
    server.ListenUnix(socket);
    auto c = httpapi::testing::Client::Unix(socket);
    auto ok = c.Do("GET", "/session/v1/sessions/se_1");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "session /session/v1/sessions/se_1");
    // Refusing a POST that carries a body must still leave the connection usable, which the last
    // request on the same client confirms.
    auto missing = c.Do("POST", "/memory/v1/memories", "{}");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(missing.body)["error"]["message"],
              "no service serves /memory/v1/memories");
    EXPECT_TRUE(missing.keep_alive);
    EXPECT_EQ(c.Do("GET", "/session/v1").status, 200) << "the connection serves on";
  }
  std::filesystem::remove_all(tmpl);
}

// A module behind the gateway on a socket, as the host assembles one: a Mux of session
// operations whose handlers bind their requests through OpRequest and answer what they bound
// next to what the router routed by.
class ModuleTest : public ::testing::Test {
 protected:
  // Builds the module from the session service's own table, keeping three operations: one with
  // only a path id, one with a body as well, and one with two path values.
  void SetUp() override {
    char tmpl[] = "/tmp/quav-gw-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const routes::Service* session = nullptr;
    for (const routes::Service& s : routes::HostServices) {
      if (s.Name == "session") session = &s;
    }
    ASSERT_NE(session, nullptr);
    auto mux = std::make_shared<routes::Mux>();
    for (const routes::Op& op : session->Ops) {
      if (op.Name != "GetSession" && op.Name != "StartSession" && op.Name != "CancelHeldMessage") {
        continue;
      }
      // The handler keeps a reference to op, so the loop must run over the table's own entries by
      // reference; a loop copy would be gone when a request arrives.
      mux->HandleFunc(op.Pattern(), [this, &op](ResponseWriter& w, Request& r) {
        // Counted before binding, so a request that reaches a handler and then fails to bind is
        // counted too.
        ++served_;
        try {
          // The bound request comes back without its type, and op.request_type tells WriteJSON how
          // to read it.
          std::shared_ptr<void> req = httpapi::OpRequest(r, op);
          auto bound = nlohmann::json::parse(api::model::WriteJSON(*op.request_type, req.get()));
          nlohmann::json out = {
              {"op", op.Name}, {"id", bound["id"]}, {"routed", r.PathValue("id")}};
          if (op.Name == "CancelHeldMessage") {
            out["held_id"] = bound["held_id"];
            out["routed_held_id"] = r.PathValue("held_id");
          }
          w.Write(out.dump());
        } catch (...) {
          // A binding failure becomes an error answer, so the test sees a status and a message.
          httpapi::Fail(w, std::current_exception());
        }
      });
    }
    auto g = std::make_shared<Gateway>();
    g->Mount(*session, mux);
    server_ = std::make_unique<httpapi::Server>(
        g, httpapi::ServerOptions{.connection_context = httpapi::StreamConnection});
    server_->ListenUnix(dir_ + "/s");
  }
  void TearDown() override {
    // The server goes first, while its socket's directory still exists.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  httpapi::testing::Client Connect() { return httpapi::testing::Client::Unix(dir_ + "/s"); }

  std::string dir_;
  std::unique_ptr<httpapi::Server> server_;
  // Atomic, because the server may run handlers on other threads than the one the test reads it
  // from.
  std::atomic<int> served_{0};
};

// The body's id "B" differs from the ids most paths carry, so a binder that preferred the body
// would show.
constexpr std::string_view kStartBody = R"({"write_meta":{"command_id":"c1"},"id":"B"})";

// Each target holds a segment that decodes to a dot segment or contains "/" or NUL. Several would
// become a valid path to session B if cleaned, so an answer of 200 would mean the wrong session
// was served.
TEST_F(ModuleTest, ASegmentThatIsNoneIsRefusedNeverServedAsAnotherId) {
  auto c = Connect();
  struct Case {
    std::string method, target, quoted;
  };
  const Case cases[] = {
      // Cleaned, this would start session B while the binder took A/../B.
      {"POST", "/session/v1/sessions/A%2F..%2FB/start", R"("A/../B")"},
      {"POST", "/session/v1/sessions/A/../B/start", R"("..")"},
      {"POST", "/session/v1/sessions/B/held/x%2F..%2F..%2FB/cancel", R"("x/../../B")"},
      {"GET", "/session/v1/sessions/%2E%2E", R"("..")"},
      {"GET", "/session/v1/sessions/%2e", R"(".")"},
      {"GET", "/session/v1/sessions/B/.", R"(".")"},
      {"GET", "/session/v1/sessions/B%00", R"("B\x00")"},
      {"GET", "/session/v1/sessions/A%2FB", R"("A/B")"},
      {"GET", "/session/v1/sessions/%2F", R"("/")"},
      {"GET", "/session%2Fv1/sessions/B", R"("session/v1")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    auto got = c.Do(k.method, k.target, k.method == "POST" ? kStartBody : "");
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    auto e = nlohmann::json::parse(got.body);
    EXPECT_EQ(e["error"]["code"], 1);
    EXPECT_EQ(e["error"]["reason"]["key"], "host.not_path_segment");
    EXPECT_EQ(e["error"]["message"], k.quoted + " is not a path segment");
    EXPECT_TRUE(got.keep_alive);
  }
  // Read before the valid request below, which is expected to raise the count to exactly 1.
  EXPECT_EQ(served_, 0) << "no handler ran";

  // The same connection serves the path that the refused ones would have been cleaned into.
  auto ok = c.Do("POST", "/session/v1/sessions/B/start", kStartBody);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body)["id"], "B");
  EXPECT_EQ(served_, 1);
}

// Each value must be decoded exactly once: "%252F" becomes "%2F" and must not go on to "/". "..."
// is an ordinary name, and "+" stays a plus sign and does not turn into a space.
TEST_F(ModuleTest, EscapedValuesAreBoundExactlyAsRouted) {
  auto c = Connect();
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},           {"%E2%9C%93%C3%A9", "\u2713\u00e9"},
      {"100%25", "100%"},         {"%252F", "%2F"},
      {"%252E%252E", "%2E%2E"},   {"...", "..."},
      {"a+b~$&:=@", "a+b~$&:=@"},
  };
  for (const auto& [escaped, value] : cases) {
    SCOPED_TRACE(escaped);
    // The query offers a competing id, which must lose to the path's value.
    auto get = c.Do("GET", "/session/v1/sessions/" + escaped + "?id=other");
    ASSERT_EQ(get.status, 200) << get.body;
    auto g = nlohmann::json::parse(get.body);
    EXPECT_EQ(g["op"], "GetSession");
    EXPECT_EQ(g["id"], value);
    EXPECT_EQ(g["routed"], value);

    auto start = c.Do("POST", "/session/v1/sessions/" + escaped + "/start", kStartBody);
    ASSERT_EQ(start.status, 200) << start.body;
    auto s = nlohmann::json::parse(start.body);
    EXPECT_EQ(s["op"], "StartSession");
    EXPECT_EQ(s["id"], value) << "the path's value, not the body's";
    EXPECT_EQ(s["routed"], value);

    // The escaped value now fills the second path parameter, while the first stays "B", so a
    // mix-up of the two would show.
    auto cancel = c.Do("POST", "/session/v1/sessions/B/held/" + escaped + "/cancel",
                       R"({"write_meta":{"command_id":"c2"}})");
    ASSERT_EQ(cancel.status, 200) << cancel.body;
    auto x = nlohmann::json::parse(cancel.body);
    EXPECT_EQ(x["id"], "B");
    EXPECT_EQ(x["held_id"], value);
    EXPECT_EQ(x["routed_held_id"], value);
  }
  // Dropped empty segments are dropped for the binder too.
  auto doubled = c.Do("POST", "/session/v1//sessions//A/start", kStartBody);
  // The path reduces to session, v1, sessions, A, start, so the id is "A" for router and binder
  // alike.
  ASSERT_EQ(doubled.status, 200) << doubled.body;
  EXPECT_EQ(nlohmann::json::parse(doubled.body)["id"], "A");
  EXPECT_EQ(nlohmann::json::parse(doubled.body)["routed"], "A");
}

}  // namespace
}  // namespace quav::gateway
