/*
 * Exercises routing by sending requests through a Router or a Mux and reading the recorded status,
 * body and Allow header, and by calling Find and Lookup directly. Named builds a handler whose
 * body spells out its name and path values, so a response tells which registration won and what it
 * bound. Serve makes a fresh request and writer for each call. Refused registrations are compared
 * by their error text, and what was registered before them is then looked at again.
 */
#include "server/api/routes/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_testing.h"
#include "base/http.h"
#include "server/api/routes/routes.h"

namespace quav::routes {
namespace {

using base::http::HandlerFunc;
using base::http::RecordingWriter;
using base::http::Request;

// A handler that answers its name and the path values it was given.
std::shared_ptr<base::http::Handler> Named(std::string name, std::vector<std::string> params = {}) {
  // The name and the parameter list are captured by copy, as the handler outlives this call.
  // Named("get", {"id"}) answers "get id=a1" for /s/v1/items/a1.
  return std::make_shared<HandlerFunc>([name, params](base::http::ResponseWriter& w, Request& r) {
    std::string body = name;
    for (const std::string& p : params) body += " " + p + "=" + std::string(r.PathValue(p));
    w.Write(body);
  });
}

RecordingWriter Serve(base::http::Handler& h, std::string method, std::string target) {
  RecordingWriter w;
  Request r = Request::Make(std::move(method), std::move(target));
  h.ServeHTTP(w, r);
  return w;
}

// gtest builds a new fixture for each test, so every test starts from these registrations alone.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET /s/v1/items", Named("list"));
    router_.Handle("POST /s/v1/items", Named("create"));
    router_.Handle("GET /s/v1/items/{id}", Named("get", {"id"}));
    router_.Handle("DELETE /s/v1/items/{id}", Named("delete", {"id"}));
    // Registered after GET /s/v1/items/{id}, which it overlaps, so it must win by being more
    // specific and not by coming first. DELETE has no such literal, so there "new" is an ordinary
    // id.
    router_.Handle("GET /s/v1/items/new", Named("new"));
    router_.Handle("POST /s/v1/items/{id}/parts/{part}/move", Named("move", {"id", "part"}));
    router_.Handle("GET /s/v1/dir/", Named("dir"));
    router_.Handle("HEAD /s/v1/head-only", Named("head-only"));
  }
  Router router_;
};

TEST_F(RouterTest, Serves) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // for 200: the handler and its values
  };
  // POST /s/v1/items/x/parts//move loses its empty segment and has six against the pattern's
  // seven, so it is 404. GET /s/v1/items/ keeps its last empty segment, which {id} takes in
  // neither the GET nor the DELETE tree, so it is 404 and not 405. PUT /s/v1/items/%2F is 400
  // although PUT has no pattern, because segments are judged before methods.
  const Case cases[] = {
      {"GET", "/s/v1/items", 200, "list"},
      {"POST", "/s/v1/items", 200, "create"},
      {"GET", "/s/v1/items/a1", 200, "get id=a1"},
      {"GET", "/s/v1/items/new", 200, "new"},  // a literal beats a parameter
      {"DELETE", "/s/v1/items/new", 200, "delete id=new"},
      {"POST", "/s/v1/items/x/parts/y/move", 200, "move id=x part=y"},
      {"GET", "/s/v1/items/a1?x=1", 200, "get id=a1"},
      // Each segment decoded once, after the split.
      {"GET", "/s/v1/items/a%20b", 200, "get id=a b"},
      {"GET", "/s/v1/items/%E2%9C%93%C3%A9", 200, "get id=\u2713\u00e9"},
      {"GET", "/s/v1/items/100%25", 200, "get id=100%"},
      {"GET", "/s/v1/items/%252F", 200, "get id=%2F"},
      {"GET", "/s/v1/items/...", 200, "get id=..."},
      {"GET", "/s/v1/%69tems/a1", 200, "get id=a1"},
      // Empty segments are dropped, as the binder drops them.
      {"GET", "/s/v1//items", 200, "list"},
      {"GET", "//s/v1/items//a1", 200, "get id=a1"},
      // A GET pattern answers HEAD; a HEAD pattern answers nothing else.
      {"HEAD", "/s/v1/items/a1", 200, "get id=a1"},
      {"HEAD", "/s/v1/head-only", 200, "head-only"},
      {"GET", "/s/v1/head-only", 405, ""},
      // A trailing slash counts, both ways.
      {"GET", "/s/v1/dir/", 200, "dir"},
      {"GET", "/s/v1/dir", 404, ""},
      {"GET", "/s/v1/items/", 404, ""},
      // The count of segments must agree; a parameter takes no empty segment.
      {"GET", "/s/v1/items/a1/more", 404, ""},
      {"GET", "/s/v1", 404, ""},
      {"POST", "/s/v1/items/x/parts//move", 404, ""},
      // A segment that is none is refused, never cleaned or split into another route.
      {"GET", "/s/v1/items/a%2Fb", 400, ""},
      {"POST", "/s/v1/items/x%2Fparts%2Fy/move", 400, ""},
      {"GET", "/s/v1/items/new%2F..%2Fa1", 400, ""},
      {"GET", "/s/v1/./items/../items/a1", 400, ""},
      {"GET", "/../s/v1/items", 400, ""},
      {"GET", "/s/v1/items/%2E%2E", 400, ""},
      {"GET", "/s/v1/items/%2e", 400, ""},
      {"GET", "/s/v1/items/.", 400, ""},
      {"GET", "/s/v1/items/a%00", 400, ""},
      {"PUT", "/s/v1/items/%2F", 400, ""},
      {"GET", "/nothing/%2E%2E", 400, ""},
      {"PUT", "/s/v1/items", 405, ""},
      {"GET", "/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RecordingWriter w = Serve(router_, c.method, c.target);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.body);
    }
  }
}

TEST_F(RouterTest, APathWithASegmentThatIsNoneIsRefused) {
  // The message quotes the decoded segment, not the raw target: A%2F..%2FB shows as A/../B, and a
  // NUL byte as \x00.
  const std::pair<std::string, std::string> cases[] = {
      {"/s/v1/items/A%2F..%2FB", R"("A/../B" is not a path segment)"},
      {"/s/v1/items/a1/..", R"(".." is not a path segment)"},
      {"/s/v1/items/a%00b", R"("a\x00b" is not a path segment)"},
  };
  for (const auto& [target, text] : cases) {
    SCOPED_TRACE(target);
    RecordingWriter w = Serve(router_, "GET", target);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), text + "\n");
    // The refusal returns before Find runs, so there is no list of methods to send.
    EXPECT_FALSE(w.sent_headers().Has("Allow"));
  }
}

TEST_F(RouterTest, NotFoundAndNotAllowed) {
  RecordingWriter none = Serve(router_, "GET", "/none");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(), "404 page not found\n");
  EXPECT_FALSE(none.sent_headers().Has("Allow"));

  struct Case {
    std::string method, target, allow;
  };
  // Allow is sorted whatever the registration order. PUT on /s/v1/items finds the GET and POST
  // trees, and GET adds HEAD. POST on /s/v1/items/new finds GET through the literal and DELETE
  // through {id}.
  const Case cases[] = {
      {"PUT", "/s/v1/items", "GET, HEAD, POST"},
      {"POST", "/s/v1/items/new", "DELETE, GET, HEAD"},
      {"PATCH", "/s/v1/items/a1", "DELETE, GET, HEAD"},
      {"GET", "/s/v1/head-only", "HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RecordingWriter w = Serve(router_, c.method, c.target);
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.sent_headers().Get("Allow"), c.allow);
    EXPECT_EQ(w.body(), "Method Not Allowed\n");
  }
}

TEST(Router, RefusesBadAndConflictingPatterns) {
  Router r;
  r.Handle("GET /a/{x}", Named("a"));
  r.Handle("GET /a/b", Named("b"));      // more specific than /a/{x}
  r.Handle("GET /{y}/c/d", Named("c"));  // of another length than both
  r.Handle("POST /a/{x}", Named("post"));
  r.Handle("HEAD /a/b", Named("head"));  // more specific than both GET patterns for HEAD
  // Handle stops at the first earlier route that conflicts, so the text names that one. HEAD
  // /{q}/b meets GET /a/{x} first and has a parameter where that has the literal a, so it does not
  // cover it. GET /a/b gets past /a/{x} as the more specific one and is refused only by its own
  // twin.
  const std::pair<std::string, std::string> refused[] = {
      {"GET /a/{z}", "routes: pattern \"GET /a/{z}\" conflicts with \"GET /a/{x}\""},
      {"GET /a/b", "routes: pattern \"GET /a/b\" conflicts with \"GET /a/b\""},
      // /a/c/d matches both, and each has a literal where the other has a parameter.
      {"GET /a/{x}/d", "routes: pattern \"GET /a/{x}/d\" conflicts with \"GET /{y}/c/d\""},
      // HEAD /a/b would match both: HEAD is the more specific method, GET the path.
      {"HEAD /{q}/b", "routes: pattern \"HEAD /{q}/b\" conflicts with \"GET /a/{x}\""},
      {"", "routes: invalid pattern \"\": no method"},
      {"/a", "routes: invalid pattern \"/a\": no method"},
      {"get /a", "routes: invalid pattern \"get /a\": the method is not upper-case letters"},
      {"GET a", "routes: invalid pattern \"GET a\": the path does not begin with /"},
      {"GET /a//b", "routes: invalid pattern \"GET /a//b\": the path is not clean"},
      {"GET /a/./b", "routes: invalid pattern \"GET /a/./b\": the path is not clean"},
      {"GET /a/{}", "routes: invalid pattern \"GET /a/{}\": bad parameter \"{}\""},
      {"GET /a/{1x}", "routes: invalid pattern \"GET /a/{1x}\": bad parameter \"{1x}\""},
      {"GET /a/x{y}", "routes: invalid pattern \"GET /a/x{y}\": bad segment \"x{y}\""},
      {"GET /z/{x}/{x}", "routes: invalid pattern \"GET /z/{x}/{x}\": parameter \"x\" twice"},
      {"GET /x", "routes: invalid pattern \"GET /x\": no handler"},
  };
  for (const auto& [pattern, text] : refused) {
    SCOPED_TRACE(pattern);
    try {
      // Only GET /x gets a null handler; its pattern is well formed, so the handler test is what
      // refuses it.
      r.Handle(pattern, pattern == "GET /x" ? nullptr : Named("late"));
      ADD_FAILURE() << "registered";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.text(), text);
    }
  }
  // The five registrations made before the loop; the refused ones left nothing behind.
  EXPECT_EQ(r.size(), 5u);

  // What was registered serves as before the refusals.
  EXPECT_EQ(Serve(r, "GET", "/a/b").body(), "b");
  EXPECT_EQ(Serve(r, "GET", "/a/q").body(), "a");
  // The HEAD tree knows /a/b but not /a/q, so the lookup falls back to the GET tree and its {x}.
  EXPECT_EQ(Serve(r, "HEAD", "/a/q").body(), "a");
  EXPECT_EQ(Serve(r, "HEAD", "/a/b").body(), "head");
  EXPECT_EQ(Serve(r, "GET", "/q/c/d").body(), "c");
}

TEST(Router, MostSpecificWinsWhateverTheOrder) {
  // Registered in both orders, the literal-wherever-the-other-has-one pattern wins, also when
  // the first literal branch leads nowhere and matching must come back to a parameter.
  const std::vector<std::string> patterns = {"GET /a/{x}/c", "GET /a/b/c", "GET /{y}/b/d",
                                             "GET /a/b/{z}"};
  for (bool reverse : {false, true}) {
    // A fresh router for each order, so the second pass holds nothing of the first.
    Router r;
    std::vector<std::string> order = patterns;
    if (reverse) std::reverse(order.begin(), order.end());
    for (const std::string& p : order) {
      if (p == "GET /a/b/{z}") continue;  // conflicts with /{y}/b/d on /a/b/d
      r.Handle(p, Named(p));
    }
    SCOPED_TRACE(reverse);
    EXPECT_EQ(Serve(r, "GET", "/a/b/c").body(), "GET /a/b/c");
    EXPECT_EQ(Serve(r, "GET", "/a/q/c").body(), "GET /a/{x}/c");
    // Below the literal a, both b and {x} lead only to c, so the walk goes back to the root and
    // takes {y}.
    EXPECT_EQ(Serve(r, "GET", "/a/b/d").body(), "GET /{y}/b/d");
    // No branch ends in e and no other method is registered, so this is 404 rather than 405.
    EXPECT_EQ(Serve(r, "GET", "/a/b/e").status(), 404);
  }
}

// Keeps the segments and drops SplitPath's verdict on them, so it suits only paths whose segments
// are all valid.
std::vector<std::string> Segs(std::string_view path) { return base::http::SplitPath(path).values; }

TEST(Router, FindReportsTheRouteAndValues) {
  Router r;
  r.Handle("GET /x/{id}/y/{n}", Named("one"));
  std::vector<std::pair<std::string, std::string>> values;
  // The span views a temporary vector that lives until the call ends; values gets its own strings,
  // so they can be read afterwards.
  Router::Found f = r.Find("GET", std::vector<std::string>{"x", "%41", "y", "2"}, &values);
  ASSERT_EQ(f.route, 0);
  EXPECT_EQ(r.PatternAt(0), "GET /x/{id}/y/{n}");
  // Find takes decoded segments: the escape is text here.
  EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{{"id", "%41"}, {"n", "2"}}));
  EXPECT_EQ(r.Find("GET", Segs("x/a/y/2")).route, -1);
  // HEAD falls back to the GET tree. The list still holds the pairs of the Find above; a match
  // clears it first, so two pairs come out and not four.
  EXPECT_EQ(r.Lookup("HEAD", Segs("/x//a/y/2"), &values), 0);
  EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{{"id", "a"}, {"n", "2"}}));
  EXPECT_EQ(r.Lookup("POST", Segs("/x/a/y/2")), -1);
  // For the same request Lookup gave only -1; Find also names the methods that take the path.
  EXPECT_EQ(r.Find("POST", Segs("/x/a/y/2")).allow, (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_EQ(r.Find("GET", Segs("")).route, -1);
  EXPECT_TRUE(r.Find("GET", Segs("")).allow.empty());

  // Paths of more segments than the matcher keeps on its stack.
  Router deep;
  std::string pattern = "GET ", path;
  // Builds /{p0}/{p1}/... and /v0/v1/... side by side with forty segments each, so p39 must bind
  // v39.
  for (int i = 0; i < 40; ++i) {
    pattern += "/{p" + std::to_string(i) + "}";
    path += "/v" + std::to_string(i);
  }
  deep.Handle(pattern, Named("deep", {"p0", "p39"}));
  EXPECT_EQ(Serve(deep, "GET", path).body(), "deep p0=v0 p39=v39");
}

TEST(Mux, RecordsPatternsAndServes) {
  Mux mux;
  EXPECT_TRUE(mux.Patterns().empty());
  mux.HandleFunc("GET /m/v1/a", [](base::http::ResponseWriter& w, Request&) { w.Write("a"); });
  mux.HandleFunc("POST /m/v1/a/{id}",
                 [](base::http::ResponseWriter& w, Request& r) { w.Write(r.PathValue("id")); });
  mux.Handle("DELETE /m/v1/a/{id}", Named("delete", {"id"}));
  // The patterns are expected in the order they were registered, not sorted.
  const std::vector<std::string> want = {"GET /m/v1/a", "POST /m/v1/a/{id}", "DELETE /m/v1/a/{id}"};
  std::vector<std::string> got = mux.Patterns();
  EXPECT_EQ(got, want);
  got.clear();
  got.push_back("changed");
  EXPECT_EQ(mux.Patterns(), want);

  // A refused registration is not recorded.
  EXPECT_TRUE(base::ThrowsText([&] { mux.HandleFunc("GET /m/v1/other", nullptr); },
                               "routes: invalid pattern \"GET /m/v1/other\": no handler"));
  EXPECT_TRUE(base::ThrowsText([&] { mux.Handle("GET /m/v1/a", Named("again")); },
                               "routes: pattern \"GET /m/v1/a\" conflicts with \"GET /m/v1/a\""));
  EXPECT_EQ(mux.Patterns(), want);

  EXPECT_EQ(Serve(mux, "GET", "/m/v1/a").body(), "a");
  EXPECT_EQ(Serve(mux, "HEAD", "/m/v1/a").status(), 200);
  EXPECT_EQ(Serve(mux, "POST", "/m/v1/a/k7").body(), "k7");
  // The doubled slash drops out in the split, so k7 still binds id.
  EXPECT_EQ(Serve(mux, "DELETE", "/m/v1//a/k7").body(), "delete id=k7");
  // GET /m/v1/a is one segment shorter than this path, so neither GET nor HEAD joins the list.
  RecordingWriter w = Serve(mux, "PUT", "/m/v1/a/k7");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.sent_headers().Get("Allow"), "DELETE, POST");
  EXPECT_EQ(Serve(mux, "GET", "/m/v1/b").status(), 404);
}

TEST(Mux, HandlesTheHostsOperationsByName) {
  Mux mux;
  // HandleOp takes two names in place of a pattern; the method and path it registers come from the
  // host's table, and the handler reads {id} as with a pattern given in full.
  mux.HandleOp("session", "StartSession",
               [](base::http::ResponseWriter& w, Request& r) { w.Write(r.PathValue("id")); });
  mux.HandleOp("agent", "ListHostedAgents",
               [](base::http::ResponseWriter& w, Request&) { w.Write("agents"); });
  EXPECT_EQ(mux.Patterns(), (std::vector<std::string>{"POST /session/v1/sessions/{id}/start",
                                                      "GET /agent/v1/agents"}));
  EXPECT_EQ(Serve(mux, "POST", "/session/v1/sessions/se_1/start").body(), "se_1");
  EXPECT_EQ(Serve(mux, "GET", "/agent/v1/agents").body(), "agents");

  // An operation the host's table lacks, an account server's among them, is refused unrecorded.
  auto fn = [](base::http::ResponseWriter&, Request&) {};
  // The misspelling is deliberate: a name one letter off must throw and not be registered.
  EXPECT_TRUE(base::ThrowsText([&] { mux.HandleOp("session", "StartSesion", fn); },
                               "routes: the host has no operation session.StartSesion"));
  EXPECT_TRUE(base::ThrowsText([&] { mux.HandleOp("chat", "ListChats", fn); },
                               "routes: the host has no operation chat.ListChats"));
  // This name is in the table, so the refusal comes from the conflict with the first registration.
  // Only the end of the message is given here.
  EXPECT_TRUE(base::ThrowsText([&] { mux.HandleOp("session", "StartSession", fn); },
                               "conflicts with \"POST /session/v1/sessions/{id}/start\""));
  EXPECT_EQ(mux.Patterns().size(), 2u);
}

}  // namespace
}  // namespace quav::routes
