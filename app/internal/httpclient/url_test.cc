/*
 * Pins down how URLs and query strings are read and written, mostly with tables of cases that name
 * the failing input through SCOPED_TRACE. The query tests compare encoded text, so they exercise
 * reading and writing together.
 */
#include "app/internal/httpclient/url.h"

#include <gtest/gtest.h>

namespace quav::httpclient {
namespace {

TEST(UrlTest, ParsesParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/models?limit=5", "https", "", "api.example.com", "",
       "/v1/models", "limit=5", ""},
      {"HTTP://u:p@h:8080", "http", "u:p", "h", "8080", "", "", ""},
      {"https://[::1]:443/a#frag", "https", "", "::1", "443", "/a", "", "frag"},
      {"https://h?x=1#y", "https", "", "h", "", "", "x=1", "y"},
      {"https://h:/p", "https", "", "h", "", "/p", "", ""},
      {"http://a@b@h/p?q?r#f#g", "http", "a@b", "h", "", "/p", "q?r", "f#g"},
      {"git+ssh://[fe80::1%25eth0]/%7e", "git+ssh", "", "fe80::1%25eth0", "", "/%7e", "", ""},
      {"https://h?#", "https", "", "h", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::Parse(c.text);
    // This has to be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->userinfo, c.userinfo);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(UrlTest, RefusesWhatIsNotAnAbsoluteUrl) {
  // "https://h:1:2/" used to read as the host "h:1".
  const char* const cases[] = {"",
                               "/v1/models",
                               "api.example.com",
                               "://h",
                               "https://",
                               "https://:80/",
                               "https://h:8a/",
                               "https://[::1/",
                               "https://h/a b",
                               "https://h/\r\nX: y",
                               "1http://h/",
                               "https://u@/",
                               "https://[::1]x/",
                               "https://[::1]:x/",
                               "https://a]b/",
                               "https://a[b/",
                               "ht tp://h",
                               "https:h",
                               "https:/h",
                               "https://h\x7f/",
                               "+http://h",
                               "https://h:1:2/"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::Parse(text).has_value());
  }
}

TEST(UrlTest, StringAndRedacted) {
  // Every part is filled in, so each one that Redacted drops shows up in the comparison.
  auto url = Url::Parse("https://key:secret@[::1]:8443/v1/models?api_key=s#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->String(), "https://key:secret@[::1]:8443/v1/models?api_key=s#f");
  EXPECT_EQ(url->Redacted(), "https://[::1]:8443/v1/models");
  EXPECT_EQ(url->HostPort(), "[::1]:8443");
}

TEST(QueryTest, ReadsAndWritesTheStandardForm) {
  struct Case {
    const char* raw;
    const char* encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"a=2&b=x&a=1", "a=2&a=1&b=x"},  // values of one name keep their order
      {"q=a+b%2Fc&flag", "flag=&q=a+b%2Fc"},
      {"x=%zz&y=1", "y=1"},    // a bad escape drops its pair
      {"x=1;y=2&z=3", "z=3"},  // so does a semicolon
      {"x=%7e~%20", "x=~~+"},
      {"k=%E4%B8%AD", "k=%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The expected text is in sorted order and in the one spelling the writer uses: "x=%7e~%20" is
    // read as two tildes and a space and written as "x=~~+", and a bare "flag" comes back as
    // "flag=".
    EXPECT_EQ(EncodeQuery(ParseQuery(c.raw)), c.encoded);
  }
}

TEST(QueryTest, SetReplacesEveryValueOfTheName) {
  // The name stands on both sides of "limit", so replacing only the first or the last value would
  // fail.
  Query q = ParseQuery("after=old&limit=5&after=older");
  SetQuery(q, "after", "m 1&2");
  EXPECT_EQ(EncodeQuery(q), "after=m+1%262&limit=5");
  // A missing name takes the other path: nothing is erased and the pair is added.
  SetQuery(q, "new", "v");
  EXPECT_EQ(EncodeQuery(q), "after=m+1%262&limit=5&new=v");
}

}  // namespace
}  // namespace quav::httpclient
