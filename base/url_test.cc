/*
 * Runs the URL reader, the host and port splitter and the unescaping functions over tables of
 * texts, each test with a Case type of its own. Refusals are checked as closely as results:
 * ParseUrl must throw with the exact reason, and TryParseUrl must give nothing for the same text.
 * The other functions signal a refusal by an empty optional or, in ParseQuery, by leaving the pair
 * out. SCOPED_TRACE adds the row's input to a failure message, since many rows share the same
 * assertions.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quav::base {
namespace {

TEST(UrlTest, Components) {
  struct Case {
    const char* text;
    const char* scheme;
    bool authority;
    const char* userinfo;
    const char* host;
    const char* port;
    const char* path;
    const char* query;  // nullptr: no "?"
    const char* fragment;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/models?limit=5", "https", true, "", "api.example.com", "",
       "/v1/models", "limit=5", ""},
      {"HTTP://u:p@H:8080", "http", true, "u:p", "H", "8080", "", nullptr, ""},
      {"git+ssh://a@b@[fe80::1%25eth0]:22/%7e?", "git+ssh", true, "a@b", "fe80::1%25eth0", "22",
       "/%7e", "", ""},
      {"https://[::1]/a#frag", "https", true, "", "::1", "", "/a", nullptr, "frag"},
      {"https://h#a?b/c", "https", true, "", "h", "", "", nullptr, "a?b/c"},
      {"https://h?a#b?c", "https", true, "", "h", "", "", "a", "b?c"},
      {"https://h:/p:q@r", "https", true, "", "h", "", "/p:q@r", nullptr, ""},
      {"file:///etc/hosts", "file", true, "", "", "", "/etc/hosts", nullptr, ""},
      {"http://", "http", true, "", "", "", "", nullptr, ""},
      {"http://h/a b", "http", true, "", "h", "", "/a b", nullptr, ""},
      {"//cdn.example:81/x", "", true, "", "cdn.example", "81", "/x", nullptr, ""},
      {"mailto:a@b.example", "mailto", false, "", "", "", "a@b.example", nullptr, ""},
      {"localhost:8080", "localhost", false, "", "", "", "8080", nullptr, ""},
      {"http:/h", "http", false, "", "", "", "/h", nullptr, ""},
      {"/v1/x:y?q", "", false, "", "", "", "/v1/x:y", "q", ""},
      {"a/b:c", "", false, "", "", "", "a/b:c", nullptr, ""},
      {"", "", false, "", "", "", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Url url = ParseUrl(c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.has_authority, c.authority);
    EXPECT_EQ(url.userinfo, c.userinfo);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    // Tells "/%7e?", whose query is present but empty, from a text without a "?"; the query string
    // is empty in both.
    EXPECT_EQ(url.has_query, c.query != nullptr);
    // The null is replaced first, because a std::string must not be compared with a null pointer.
    EXPECT_EQ(url.query, c.query == nullptr ? "" : c.query);
    EXPECT_EQ(url.fragment, c.fragment);
  }
}

TEST(UrlTest, Refusals) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"https://h/\r\nX: y", "url: a control character in the URL"},
      {"https://h/\x7f", "url: a control character in the URL"},
      {"\thttps://h", "url: a control character in the URL"},
      {"://h", "url: the text before the first \":\" is no scheme"},
      {"1http://h", "url: the text before the first \":\" is no scheme"},
      {"ht tp://h", "url: the text before the first \":\" is no scheme"},
      {"+http://h", "url: the text before the first \":\" is no scheme"},
      {"1.2.3.4:80", "url: the text before the first \":\" is no scheme"},
      {"https://[::1/x", "url: an IPv6 host without its \"]\""},
      {"https://[::1]x", "url: text after an IPv6 host that is not a port"},
      {"https://[::1][::2]", "url: text after an IPv6 host that is not a port"},
      {"https://a]b", "url: a bracket in a host that is not an IPv6 address"},
      {"https://a[b]", "url: a bracket in a host that is not an IPv6 address"},
      {"http://[a[0]/", "url: a bracket in a host that is not an IPv6 address"},
      {"https://[example.com]", "url: a bracket in a host that is not an IPv6 address"},
      {"https://h:80:90", "url: a colon in a host that is not an IPv6 address"},
      {"https://::1/", "url: a colon in a host that is not an IPv6 address"},
      {"https://h:8a/", "url: the port is not a number"},
      {"https://h:-1", "url: the port is not a number"},
      {"https://[::1]:x", "url: the port is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseUrl(c.text);
      // Reached when ParseUrl returns instead of throwing; without it a text wrongly accepted
      // would pass this block unnoticed.
      ADD_FAILURE() << "read";
    } catch (const UrlError& e) {
      // Compares the characters; EXPECT_EQ on two C strings would compare the pointers.
      EXPECT_STREQ(e.what(), c.reason);
    }
    EXPECT_FALSE(TryParseUrl(c.text).has_value());
  }
}

TEST(UrlTest, SplitHostPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
  };
  // "[::1]" is well formed but has no port, so it is refused, while "[::1]:" has an empty one and
  // is split. "::1:80" is refused because taking "80" off leaves a host with colons and no
  // brackets. In "[::1]]:80" the first "]" closes the host, and the text after it does not start
  // with a colon.
  const Case cases[] = {
      {"example.com:8080", "example.com", "8080"},
      {"127.0.0.1:+80", "127.0.0.1", "+80"},  // the port is the caller's to check
      {"[::1]:80", "::1", "80"},
      {"[::1]:", "::1", ""},
      {":80", "", "80"},
      {"[]:80", "", "80"},
      {"example.com", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"h:1:2", nullptr, nullptr},
      {"[::1]x:80", nullptr, nullptr},
      {"[::1]]:80", nullptr, nullptr},
      {"a]:80", nullptr, nullptr},
      {"x[y]:80", nullptr, nullptr},
      {"[fe80::1%25eth0]:80", "fe80::1%25eth0", "80"},
      {"[::1:80", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<HostPort> got = SplitHostPort(c.text);
    // Stops the test on a mismatch, so past the next line both the result and the expected strings
    // are there to compare.
    ASSERT_EQ(got.has_value(), c.host != nullptr);
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(UrlTest, Unescape) {
  // An empty optional, which differs from the present but empty string that the first row expects.
  const std::optional<std::string> refused;
  struct Case {
    const char* text;
    std::optional<std::string> path;
    std::optional<std::string> query;
  };
  // "%2B+%20" separates the two kinds: the escaped plus stays a plus in both, while the bare one
  // becomes a space for a query. The strings holding a zero byte are built with a length of 3, as
  // a plain literal would end at that byte. "ok%" fails after good text has already been copied,
  // and still yields nothing.
  const Case cases[] = {
      {"", "", ""},
      {"a+b", "a+b", "a b"},
      {"%2B+%20", "++ ", "+  "},
      {"%7e%7E%2f", "~~/", "~~/"},
      {"%E4%B8%AD", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"a%00b", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"100%", refused, refused},
      {"%4", refused, refused},
      {"%zz", refused, refused},
      {"%4g", refused, refused},
      {"ok%", refused, refused},
      {"plain text with+a plus%21", "plain text with+a plus!", "plain text with a plus!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Unescape(c.text, Escaping::kPath), c.path);
    EXPECT_EQ(Unescape(c.text, Escaping::kQuery), c.query);
  }
}

TEST(UrlTest, ParseQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* raw;
    Pairs want;
  };
  // Pairs are cut before unescaping, so an escaped delimiter stays part of its name or value.
  // "flag&&=v" has a pair without "=", an empty pair that is dropped, and a pair whose empty name
  // is kept. In "bad=%zz" the name decodes but the value does not, and the whole pair goes.
  const Case cases[] = {
      {"", {}},
      {"b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},  // in the order written
      {"x=a+b%20c&y=%2F", {{"x", "a b c"}, {"y", "/"}}},
      {"flag&&=v", {{"flag", ""}, {"", "v"}}},
      {"a==b=c", {{"a", "=b=c"}}},  // split at the first "="
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"bad=%zz&ok=1&cut=%4", {{"ok", "1"}}},
      {"%zz=1&k=%E4%B8%AD", {{"k", "\xE4\xB8\xAD"}}},
      {"&", {}},
      // A long pair, then short and empty ones: nothing of one pair is left in the next.
      {"long=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa+b&s=&%zz=x&n",
       {{"long", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b"}, {"s", ""}, {"n", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // Compares order and duplicates too, so both "b" pairs of the second row must be there, in
    // their places.
    EXPECT_EQ(ParseQuery(c.raw), c.want);
  }
}

}  // namespace
}  // namespace quav::base
