#include "base/http.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace quav::base::http {
namespace {

TEST(Header, NamesIgnoreCaseAndKeepOrder) {
  Header h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Trace", "a");
  h.Add("x-trace", "b");
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.Values("X-TRACE"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_TRUE(h.Values("Missing").empty());

  h.Set("x-TRACE", "c");
  EXPECT_EQ(h.Values("X-Trace"), (std::vector<std::string>{"c"}));
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Fields()[1].first, "x-TRACE");

  h.Del("CONTENT-type");
  h.Del("x-trace");
  EXPECT_TRUE(h.empty());
  // Letters only fold: names that differ in another byte stay apart.
  h.Add("A-B", "1");
  EXPECT_FALSE(h.Has("A_B"));
  EXPECT_FALSE(h.Has("A-B-"));
}

TEST(ParseTarget, PathsQueriesAndUrls) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/session/v1/sessions", true, "/session/v1/sessions", ""},
      {"/a/b?x=1&y=%20", true, "/a/b", "x=1&y=%20"},
      {"/a%20b%2Fc", true, "/a b/c", ""},
      {"/a?", true, "/a", ""},
      {"/", true, "/", ""},
      {"//a//b", true, "//a//b", ""},
      {"*", true, "*", ""},
      {"http://host:8080/a/b?q=1", true, "/a/b", "q=1"},
      {"http://host", true, "", ""},
      {"http://host?q", true, "", "q"},
      {"unix:/x", true, "/x", ""},
      {"mailto:x", true, "", ""},
      {"", false, "", ""},
      {"a/b", false, "", ""},
      {"?x=1", false, "", ""},
      {"/a%2", false, "", ""},
      {"/a%zz", false, "", ""},
      {"/a\nb", false, "", ""},
      {"/a\x7f", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path = "old", query = "old";
    ASSERT_EQ(ParseTarget(c.target, &path, &query), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(Request, MakeAndPathValues) {
  Request r = Request::Make("GET", "/a/%7Eb?x=1", "body");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a/%7Eb?x=1");
  EXPECT_EQ(r.path, "/a/~b");
  EXPECT_EQ(r.raw_query, "x=1");
  EXPECT_EQ(r.body, "body");
  EXPECT_FALSE(r.context.Done());

  EXPECT_EQ(r.PathValue("id"), "");
  r.SetPathValue("id", "se_1");
  r.SetPathValue("other", "x");
  r.SetPathValue("id", "se_2");
  EXPECT_EQ(r.PathValue("id"), "se_2");
  EXPECT_EQ(r.PathValue("other"), "x");

  try {
    Request::Make("GET", "relative");
    FAIL() << "a relative target was taken";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "http: invalid request target \"relative\"");
  }
}

TEST(RecordingWriter, StatusHeadersAndBody) {
  RecordingWriter w;
  EXPECT_EQ(w.status(), 0);
  w.Headers().Set("A", "1");
  w.WriteHeader(201);
  w.Headers().Set("B", "late");
  w.WriteHeader(500);  // only the first status counts
  w.Write("ab");
  w.Write("c");
  w.Flush();
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.sent_headers().Get("A"), "1");
  EXPECT_FALSE(w.sent_headers().Has("B"));
  EXPECT_EQ(w.body(), "abc");
  EXPECT_EQ(w.flushes(), 1);

  RecordingWriter implicit;
  implicit.Write("x");
  EXPECT_EQ(implicit.status(), 200);
}

TEST(Handler, FuncAndWriteError) {
  HandlerFunc h(
      [](ResponseWriter& w, Request& r) { WriteError(w, "no " + std::string(r.path), 404); });
  RecordingWriter w;
  Request r = Request::Make("GET", "/x");
  static_cast<Handler&>(h).ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "no /x\n");
  EXPECT_EQ(w.sent_headers().Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_headers().Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace quav::base::http
