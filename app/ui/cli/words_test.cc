/*
 * Checks the wording functions against fixed strings, mostly through tables of cases whose loops
 * print the input on a failure. The two time tests share a fixture that sets the process's TZ to a
 * fixed zone and puts the old value back, so the expected strings do not depend on the machine.
 * The other tests need no set-up.
 */
#include "app/ui/cli/words.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "server/api/model/session.h"

namespace quav::cli {
namespace {

// Local time is nine hours ahead of UTC for the test's length (a POSIX zone, no tz files needed).
class InTokyo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
    // then makes the C library read TZ again, which localtime_r need not do by itself.
    if (const char* tz = ::getenv("TZ")) was_ = tz;
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
  }
  void TearDown() override {
    // An unset TZ means the system's zone and an empty one does not, so a variable that was not
    // there is removed rather than set to "".
    if (was_) {
      ::setenv("TZ", was_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // The text must be a valid time, since the result is dereferenced unchecked.
  static base::Time At(const char* text) { return *base::ParseRFC3339(text); }

 private:
  std::optional<std::string> was_;
};

TEST(Cells, EmptyCellsReadADashAndLongOnesAreCut) {
  std::string seventy(70, 'x');
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "字";  // 60 columns
  // The wide cell is exactly 60 columns but 90 bytes, so it comes back whole only if columns are
  // counted. The last cell is not empty until its bell is dropped.
  std::vector<std::string> row = cells({"", seventy, wide, "a\x1b[31mred\x1b[0m\tb", "\x07"});
  EXPECT_EQ(row[0], "-");
  // The ellipsis takes one of the 60 columns, which leaves 59 for the text.
  EXPECT_EQ(row[1], std::string(59, 'x') + "…");
  EXPECT_EQ(row[2], wide);
  EXPECT_EQ(row[3], "ared\tb") << "escapes never reach the terminal";
  EXPECT_EQ(row[4], "-");
}

TEST(FirstLine, TheFirstLineOfANoteWithoutItsMarks) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  };
  // In the case of width 7, three characters of two columns and the ellipsis fill the line
  // exactly.
  const Case cases[] = {
      {"", 40, ""},
      {"\n\n```go\ncode line\n```", 40, "code line"},
      {"```", 40, ""},
      {"## - Fix `login` __now__", 40, "Fix login now"},
      {"- * both marks go", 40, "both marks go"},
      {"* - only the star", 40, "- only the star"},
      {"+ plus", 40, "plus"},
      {"***bold***", 40, "*bold*"},
      {"  runs \t of\t\tspace  ", 40, "runs of space"},
      {"a title that is far too long to fit", 10, "a title t…"},
      {"字字字字字字", 7, "字字字…"},
      {"\n   \nsecond\nthird", 40, "second"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstLine(c.text, c.width), c.want) << c.text;
  }
}

TEST_F(InTokyo, LocalTimeShowsTheDateOnlyForAnotherDay) {
  // 19:00 in Tokyo on March 5th.
  base::Time now = At("2026-03-05T10:00:00Z");
  struct Case {
    std::string text;
    std::string want;
  };
  // The case with an offset is 09:30 UTC, so 18:30 in Tokyo and still the same day as now.
  const Case cases[] = {
      {"2026-03-05T05:04:59.999Z", "14:04"},
      {"2026-03-04T10:00:00Z", "2026-03-04 19:00"},
      // Shortly before midnight UTC is the next morning here.
      {"2026-03-05T23:30:00Z", "2026-03-06 08:30"},
      {"2026-03-05T14:30:00+05:00", "18:30"},
      {"not a time", "not a time"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(localTime(c.text, now), c.want) << c.text;
}

TEST_F(InTokyo, UTCMinuteIgnoresTheLocalZone) {
  // The local zone would give 23:07 here. The 59.5 seconds are dropped, not rounded up to 14:08.
  EXPECT_EQ(utcMinute("2026-03-05T14:07:59.5Z"), "2026-03-05 14:07 UTC");
  EXPECT_EQ(utcMinute("yesterday"), "yesterday");
}

TEST(Printable, EscapesAndControlsGo) {
  struct Case {
    std::string text;
    std::string line;   // printable
    std::string lines;  // printableText
  };
  // Two literals are split in the middle because a hex escape takes every hex digit that follows:
  // "\x1b7b" would read as one escape.
  const Case cases[] = {
      {"\x1b[1;31mred\x1b[0m\tok\r\n", "red\tok", "red\tok\n"},
      {"a\nb\nc", "abc", "a\nb\nc"},
      {"x\x1b]52;c;aGVsbG8=\x07y", "xy", "xy"},
      {"x\x1b]0;title\x1b\\y", "xy", "xy"},
      {"x\x1b]2;unended", "x", "x"},
      {"clear\x1b[2Jscreen", "clearscreen", "clearscreen"},
      {"half\x1b[12", "half12", "half12"},
      {"two\x1b"
       "7byte",
       "two7byte", "two7byte"},
      {"c1\xc2\x9b"
       "31m",
       "c131m", "c131m"},
      {"bell\x07 del\x7f", "bell del", "bell del"},
      {"wide 字 kept", "wide 字 kept", "wide 字 kept"},
      // A dropped control never lets the bytes around it join into a C1 control.
      {"\xc2\x0b\x9e-", "\uFFFD\uFFFD-", "\uFFFD\uFFFD-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.text), c.line) << c.text;
    EXPECT_EQ(printableText(c.text), c.lines) << c.text;
  }
}

TEST(Words, ThousandsCountsAndEnumerations) {
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1000), "1,000");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  EXPECT_EQ(thousands(-1234567), "-1,234,567");
  // The sign does not count as a digit, so three digits get no comma.
  EXPECT_EQ(thousands(-999), "-999");
  EXPECT_EQ(counted(1, "file", "files"), "1 file");
  EXPECT_EQ(counted(0, "file", "files"), "0 files");
  EXPECT_EQ(lower("IN_PROGRESS"), "in progress");
  EXPECT_EQ(lower("<UNSET>"), "<unset>");
  EXPECT_EQ(enumWords(api::kSessionStatusDescription, 5), "needs you");
  // A number without a name still gives words, not an error.
  EXPECT_EQ(enumWords(api::kSessionStatusDescription, 99), "<unset>");
}

}  // namespace
}  // namespace quav::cli
