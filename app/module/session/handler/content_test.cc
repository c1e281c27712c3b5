/*
 * Pins down three helpers behind serving a file over HTTP: reading and writing dates, telling a
 * media type from leading bytes, and spelling the Content-Disposition header. Each test is a table
 * or a list of exact inputs and outputs, refusals included.
 */
#include "app/module/session/handler/content.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/module/session/handler/handler.h"
#include "app/module/session/handler/media_type.h"

namespace quav::session::handler {
namespace {

TEST(HTTPDate, TheThreeFormsAndTheirRefusals) {
  const base::Time t = base::FromUnixMilli(784111777000);  // 1994-11-06 08:49:37 UTC
  // Writing drops the fraction of a second: 37.999 s is written as 37 and not rounded up to 38.
  EXPECT_EQ(FormatHTTPDate(t + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(form), t) << form;
  }
  EXPECT_EQ(ParseHTTPDate("Thu, 01 Jan 2037 00:00:00 GMT"), base::FromUnixMilli(2114380800000));
  // Among the refusals are a one-digit or signed day, a day the month lacks, hour 25, a zone other
  // than GMT and trailing text.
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

TEST(MediaType, FromTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::string type;
  };
  // The lead byte of a three-byte character falls on the last byte of the sniffed window, where
  // the rest may merely be cut off, so this is still text. The short "a\xe2" in the table has no
  // such excuse and is binary.
  std::string cut_euro = std::string(kSniffBytes - 1, 'a') + "\xe2";
  // Rows holding NUL bytes give their length, or the string would end at the first NUL. The
  // literal after the byte order mark is split because "caf" are hex digits and would join the
  // escape before them.
  const Case cases[] = {
      {"%PDF-1.4\n", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"  \n<HTML><body>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<abbr>", "text/plain; charset=utf-8"},
      {"plain words\tand lines\r\n", "text/plain; charset=utf-8"},
      {"\xef\xbb\xbf" "caf\xc3\xa9", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {cut_euro, "text/plain; charset=utf-8"},
      {"a\xe2", "application/octet-stream"},
      {"caf\xc3", "application/octet-stream"},
      {"\xc0\xaf overlong", "application/octet-stream"},
      {"\xed\xa0\x80 surrogate", "application/octet-stream"},
      {std::string("nul\0byte", 8), "application/octet-stream"},
      {"bell\a", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectMediaType(c.bytes), c.type) << c.bytes;
}

TEST(InlineDisposition, TokenQuotedOrEncoded) {
  EXPECT_EQ(InlineDisposition("report-1.pdf"), "inline; filename=report-1.pdf");
  EXPECT_EQ(InlineDisposition("a b.txt"), "inline; filename=\"a b.txt\"");
  EXPECT_EQ(InlineDisposition("say \"hi\"\\.txt"), "inline; filename=\"say \\\"hi\\\"\\\\.txt\"");
  EXPECT_EQ(InlineDisposition("r\xc3\xa9sum\xc3\xa9 1.txt"),
            "inline; filename*=utf-8''r%C3%A9sum%C3%A9%201.txt");
  // A control character never reaches the header raw: the newline forces the encoded form and
  // becomes %0A.
  EXPECT_EQ(InlineDisposition("line\nbreak"), "inline; filename*=utf-8''line%0Abreak");
}

}  // namespace
}  // namespace quav::session::handler
