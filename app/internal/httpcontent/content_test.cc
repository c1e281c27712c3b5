/*
 * Compares the HTTP date functions and ServeBytes with literal answers. The date tests run the
 * reader and the writer on the same instants, up to the ends of the clock. The serving test goes
 * through Get, which builds a request, lets ServeBytes answer into a recording writer and returns
 * that writer, so status, body and sent headers are read after the answer is complete.
 */
#include "app/internal/httpcontent/content.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/time.h"

namespace quav::httpcontent {
namespace {

TEST(HTTPDate, TheThreeFormsAndTheirRefusals) {
  const base::Time t = base::FromUnixMilli(784111777000);  // 1994-11-06 08:49:37 UTC
  // The added 999 ms must be cut off, not rounded up: 08:49:37.999 still writes as :37.
  EXPECT_EQ(FormatHTTPDate(t + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The two-digit year 94 has to read as 1994, and asctime pads a one-digit day with a space, not
  // a zero.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(form), t) << form;
  }
  EXPECT_EQ(ParseHTTPDate("Thu, 01 Jan 2037 00:00:00 GMT"), base::FromUnixMilli(2114380800000));
  // A one-digit day, a day the month lacks, hour 25, a zone other than GMT, trailing text and a
  // signed number must each give no time, not a nearby one.
  for (const char* bad : {"", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 06 Nov 1994 08:49:37 GMT x", "1994-11-06T08:49:37Z",
                          "Sun, +6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).has_value()) << bad;
  }
}

// The years of an HTTP date reach past what a time holds: a date outside is the nearest whole
// second inside, and writes back as a date that reads.
TEST(HTTPDate, FarDatesAreTheClockBounds) {
  // The bounds are those of a signed 64-bit count of nanoseconds from 1970, about 9223372036.85
  // seconds either way. The last whole second inside is 9223372036, hence :16 at the top and :44
  // at the bottom. The first row also needs second 60 to be accepted.
  struct Case {
    const char* date;
    const char* written;
  } cases[] = {
      {"Fri, 31 Dec 9999 23:59:60 GMT", "Fri, 11 Apr 2262 23:47:16 GMT"},
      {"Fri, 11 Apr 2262 23:47:17 GMT", "Fri, 11 Apr 2262 23:47:16 GMT"},
      {"Fri, 11 Apr 2262 23:47:16 GMT", "Fri, 11 Apr 2262 23:47:16 GMT"},
      {"Sat Jan  1 00:00:00 0000", "Tue, 21 Sep 1677 00:12:44 GMT"},
      {"Tue, 21 Sep 1677 00:12:43 GMT", "Tue, 21 Sep 1677 00:12:44 GMT"},
  };
  for (const Case& c : cases) {
    std::optional<base::Time> t = ParseHTTPDate(c.date);
    ASSERT_TRUE(t.has_value()) << c.date;
    EXPECT_EQ(FormatHTTPDate(*t), c.written) << c.date;
    EXPECT_EQ(ParseHTTPDate(c.written), t) << c.date;
  }
}

base::http::RecordingWriter Get(std::string_view bytes,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string method = "GET", base::Time mod_time = {}) {
  base::http::Request r = base::http::Request::Make(std::move(method), "/f");
  for (const auto& [n, v] : headers) r.header.Add(n, v);
  base::http::RecordingWriter w;
  ServeBytes(w, r, bytes, mod_time);
  return w;
}

// Bytes in memory answer as a file does: one range, If-Range by date only, the preconditions,
// HEAD without a body.
TEST(ServeBytes, RangesPreconditionsAndHead) {
  // No byte repeats, so a body shows its offsets: "bytes=-3" starts at 20 - 3 = 17, the 'h', and
  // ends at 19.
  const std::string bytes = "0123456789abcdefghij";
  const base::Time mod = base::FromUnixMilli(784111777000);
  const std::string date = FormatHTTPDate(mod);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    std::string body;
    std::string range;
  } cases[] = {
      {{}, "GET", 200, bytes, ""},
      {{}, "HEAD", 200, "", ""},
      {{{"Range", "bytes=0-9"}}, "GET", 206, "0123456789", "bytes 0-9/20"},
      {{{"Range", "bytes=-3"}}, "GET", 206, "hij", "bytes 17-19/20"},
      {{{"Range", "bytes=0-1,5-6"}}, "GET", 200, bytes, ""},
      {{{"Range", "bytes=0-9"}, {"If-Range", date}}, "GET", 206, "0123456789", "bytes 0-9/20"},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"tag\""}}, "GET", 200, bytes, ""},
      {{{"Range", "bytes=30-"}}, "GET", 416, "416 Requested Range Not Satisfiable\n", "bytes */20"},
      {{{"If-Modified-Since", date}}, "GET", 304, "", ""},
      {{{"If-None-Match", "*"}}, "GET", 304, "", ""},
      {{{"If-Match", "\"x\""}}, "GET", 412, "", ""},
  };
  for (const Case& c : cases) {
    base::http::RecordingWriter w = Get(bytes, c.headers, c.method, mod);
    std::string what = c.method + (c.headers.empty() ? "" : " " + c.headers[0].second);
    EXPECT_EQ(w.status(), c.status) << what;
    EXPECT_EQ(w.body(), c.body) << what;
    EXPECT_EQ(w.sent_headers().Get("Content-Range"), c.range) << what;
    // A 200 announces the full size even when the body is empty: HEAD must still say 20. A 206
    // announces only the part sent, 10 for "bytes=0-9".
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.sent_headers().Get("Content-Length"),
                std::to_string(c.status == 206 ? c.body.size() : bytes.size()))
          << what;
      EXPECT_EQ(w.sent_headers().Get("Last-Modified"), date) << what;
    }
  }
  // Without a modification time no date condition holds.
  base::http::RecordingWriter w = Get(bytes, {{"If-Modified-Since", date}});
  // The date that gave 304 above is ignored here, because Get's default time is the epoch, which
  // means unknown.
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.sent_headers().Has("Last-Modified"));
}

}  // namespace
}  // namespace quav::httpcontent
