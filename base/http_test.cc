/*
 * Checks the HTTP types with tables of inputs and exact results, and with short runs of calls on
 * Header, Request and RecordingWriter. Target strings are put through ParseTarget, EscapedPath and
 * SplitPath on their own, then through Request::Make and Segments(), which build on them.
 * RecordingWriter takes the place of a connection, so the status, headers and body of an answer
 * can be read back. The tests share no objects, so they may run in any order.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quav::base::http {
namespace {

TEST(Token, TheCharactersOfMethodsAndHeaderNames) {
  // Of the visible ASCII characters all are token characters but the delimiters; no control,
  // space, DEL or byte above it is one.
  const std::string_view delimiters = "\"(),/:;<=>?@[\\]{}";
  // b is an int so that the loop can pass 255 and end. The range is tested on b, not c: where char
  // is signed, byte 0xE9 is -23 as c.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool want = b > ' ' && b < 0x7f && delimiters.find(c) == std::string_view::npos;
    EXPECT_EQ(IsTokenChar(c), want) << "byte " << b;
  }

  struct Case {
    std::string_view name;
    std::optional<std::string> canonical;  // none: no token
  };
  // A capital is due at the start and after a "-", and whatever character stands there uses it up:
  // in "x_team-1a" the 1 takes it, so the a stays small, and "_" starts no new word. The name with
  // a NUL is given its length, since a plain literal would end at "x", which is a token.
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"x-api-key", "X-Api-Key"},
      {"eTag", "Etag"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x-", "X-"},
      {"x_team-1a", "X_team-1a"},
      {"GET", "Get"},
      {"!#$%&'*+-.^_`|~", "!#$%&'*+-.^_`|~"},
      {"9-lives", "9-Lives"},
      {"", std::nullopt},
      {"x team", std::nullopt},
      {"x:y", std::nullopt},
      {"x\r\ny", std::nullopt},
      {"{x}", std::nullopt},
      {"\"x\"", std::nullopt},
      {std::string_view("x\0y", 3), std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One column serves both functions: CanonicalHeader has a value exactly where IsToken holds.
    EXPECT_EQ(IsToken(c.name), c.canonical.has_value());
    EXPECT_EQ(CanonicalHeader(c.name), c.canonical);
  }
}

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

  // Set deletes both trace fields whatever their spelling, then adds one at the end: three fields
  // become two, and the name reads as written in this call.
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
    // Filled beforehand, so that a success which should give empty text shows that it cleared
    // them.
    std::string path = "old", query = "old";
    ASSERT_EQ(ParseTarget(c.target, &path, &query), c.ok);
    // After a failure the outputs are not compared: an empty target returns before they are
    // cleared, "/a%2" after.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(SplitPath, SegmentsAsRoutedAndBound) {
  const size_t ok = std::string::npos;
  struct Case {
    std::string path;
    std::vector<std::string> values;
    size_t bad;
  };
  // The split comes before the decoding, so "A%2F..%2FB" stays one segment, "A/../B", and is bad
  // at index 3. In "/a/%zz/.." both of the last segments are bad, and bad keeps the first index,
  // 1.
  const Case cases[] = {
      {"/session/v1/sessions/se_1", {"session", "v1", "sessions", "se_1"}, ok},
      {"/", {""}, ok},
      {"/a/", {"a", ""}, ok},
      // Empty segments are dropped but a last one, the trailing slash.
      {"//", {""}, ok},
      {"/a//b", {"a", "b"}, ok},
      {"//a//b//", {"a", "b", ""}, ok},
      // Each segment is decoded once, after the split.
      {"/a%20b/%E2%9C%93/%25", {"a b", "\u2713", "%"}, ok},
      {"/x/%252F/%25zz", {"x", "%2F", "%zz"}, ok},
      {"/a+b/~$&:=@/...", {"a+b", "~$&:=@", "..."}, ok},
      // Segments that are none: the first is named, every one is kept.
      {"/session/v1/sessions/A%2F..%2FB/start",
       {"session", "v1", "sessions", "A/../B", "start"},
       3},
      {"/a/%2E%2E/b", {"a", "..", "b"}, 1},
      {"/a/%2e", {"a", "."}, 1},
      {"/a/../b", {"a", "..", "b"}, 1},
      {"/./a", {".", "a"}, 0},
      {"/a/b%00c", {"a", std::string("b\0c", 3)}, 1},
      {std::string("/a/b\0c", 6), {"a", std::string("b\0c", 3)}, 1},
      {"/a/%2F", {"a", "/"}, 1},
      {"/a/%zz/..", {"a", "%zz", ".."}, 1},
      {"/a/x%4", {"a", "x%4"}, 1},
      // Not absolute: no segments.
      {"", {}, ok},
      {"*", {}, ok},
      {"a/b", {}, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathSegments got = SplitPath(c.path);
    EXPECT_EQ(got.values, c.values);
    EXPECT_EQ(got.bad, c.bad);
    EXPECT_EQ(got.ok(), c.bad == ok);
  }
}

TEST(SplitPath, WhatIsAPathSegment) {
  // The value counts as already decoded, so "%2F" is three ordinary characters. Empty text passes
  // because a trailing slash gives an empty last segment.
  for (std::string_view v : {"", "a", "...", ".a", "a.", "a b", "%2F", "\\", "\u2713"}) {
    EXPECT_TRUE(IsPathSegment(v)) << v;
  }
  // The element type is spelled out because the list mixes literals with string_views, from which
  // none could be deduced.
  for (std::string_view v : std::initializer_list<std::string_view>{
           ".", "..", "/", "a/b", "a/", std::string_view("\0", 1), std::string_view("a\0", 2)}) {
    EXPECT_FALSE(IsPathSegment(v)) << v;
  }
}

TEST(EscapedPath, OfEachKindOfTarget) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/a/b?x=1", "/a/b"},
      {"/a%2Fb", "/a%2Fb"},
      {"http://host:8080/a%20b?q", "/a%20b"},
      {"http://host", ""},
      {"http://host?q", ""},
      {"mailto:x", ""},
      {"unix:/x?y", "/x"},
      {"/", "/"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapedPath(c.target), c.want) << c.target;

  // A request's segments are read from its target as sent, not from its decoded path.
  Request r = Request::Make("GET", "http://h/a%2Fb/c?x=%2F");
  // The path is decoded whole, so the escaped slash looks like a separator here; the segments
  // below keep "a/b" as one value, bad at index 0.
  EXPECT_EQ(r.path, "/a/b/c");
  PathSegments segments = r.Segments();
  EXPECT_EQ(segments.values, (std::vector<std::string>{"a/b", "c"}));
  EXPECT_EQ(segments.bad, 0u);
}

TEST(Request, TheSegmentsFollowTheTarget) {
  // Split once and kept, they are split again once the target is another, as a handler that
  // hands a request on under another target makes it.
  Request r = Request::Make("GET", "/a/b?x=1");
  // The reference is to the result kept inside r, which splitting another path overwrites, so it
  // is read only before the target changes.
  const PathSegments& first = r.Segments();
  EXPECT_EQ(first.values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(&r.Segments(), &first) << "kept";
  r.target = "/a/b?y=2";
  // The kept split is matched against the escaped path without its query, so a new query alone
  // leaves it valid.
  EXPECT_EQ(r.Segments().values, (std::vector<std::string>{"a", "b"})) << "the same path";
  r.target = "/c/%2E%2E";
  EXPECT_EQ(r.Segments().values, (std::vector<std::string>{"c", ".."}));
  EXPECT_EQ(r.Segments().bad, 1u);
  r.target = "/c/d";
  // A const reference picks the overload that cannot store: it finds the kept split to be of
  // "/c/%2E%2E", splits the present target afresh and returns it by value. The non-const call
  // after it renews the kept one.
  const Request& seen = r;
  EXPECT_EQ(seen.Segments().values, (std::vector<std::string>{"c", "d"})) << "read as it stands";
  EXPECT_TRUE(r.Segments().ok());
  EXPECT_EQ(seen.Segments().values, (std::vector<std::string>{"c", "d"}));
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
  // A second value for a name replaces the first in place.
  r.SetPathValue("id", "se_2");
  EXPECT_EQ(r.PathValue("id"), "se_2");
  EXPECT_EQ(r.PathValue("other"), "x");

  try {
    Request::Make("GET", "relative");
    // Reached only when Make returns without throwing.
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
  // WriteHeader copied the fields when it was called, so this one changes the live header but not
  // the sent one.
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
  // With no status sent yet, the first Write sends 200 itself.
  implicit.Write("x");
  EXPECT_EQ(implicit.status(), 200);
}

TEST(Handler, FuncAndWriteError) {
  HandlerFunc h(
      [](ResponseWriter& w, Request& r) { WriteError(w, "no " + std::string(r.path), 404); });
  RecordingWriter w;
  Request r = Request::Make("GET", "/x");
  // Called through the base class, as a holder of any Handler would call it.
  static_cast<Handler&>(h).ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "no /x\n");
  // Found among the sent fields because WriteError sets them before it sends the status.
  EXPECT_EQ(w.sent_headers().Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_headers().Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace quav::base::http
