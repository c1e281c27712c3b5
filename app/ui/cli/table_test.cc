#include "app/ui/cli/table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quav::cli {
namespace {

TEST(RuneWidth, ByClass) {
  struct Case {
    char32_t c;
    int width;
  };
  const Case cases[] = {
      {U'a', 1},   {U'\t', 0},  {0x7F, 0},   {0x0301, 0},  {0x036F, 0}, {0x0370, 1}, {0x200B, 0},
      {0x200D, 0}, {0x200C, 1}, {0xFE0F, 0}, {U'待', 2},   {U'가', 2},  {0xFF21, 2}, {0xFF61, 1},
      {0x00E9, 1}, {0x00A7, 1}, {0xFFFD, 1}, {0x1F600, 2}, {0x3000, 2}, {0x0080, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(runeWidth(c.c), c.width) << std::hex << uint32_t(c.c);
}

TEST(TextWidth, SumsAndCountsInvalidBytes) {
  EXPECT_EQ(textWidth(""), 0);
  EXPECT_EQ(textWidth("待查看"), 6);
  EXPECT_EQ(textWidth("e\xcc\x81"), 1);  // e and a combining acute
  EXPECT_EQ(textWidth("a\xff"
                      "b"),
            3);
  // Read a word at a time: texts around and across the word's length, controls and wide
  // characters at every place.
  for (size_t n = 0; n < 20; ++n) {
    std::string ascii(n, 'x');
    EXPECT_EQ(textWidth(ascii), static_cast<int64_t>(n)) << n;
    for (size_t at = 0; at <= n; ++at) {
      std::string wide = ascii, control = ascii, del = ascii;
      wide.insert(at, "字");
      control.insert(at, "\t");
      del.insert(at, "\x7f");
      EXPECT_EQ(textWidth(wide), static_cast<int64_t>(n) + 2) << n << " " << at;
      EXPECT_EQ(textWidth(control), static_cast<int64_t>(n)) << n << " " << at;
      EXPECT_EQ(textWidth(del), static_cast<int64_t>(n)) << n << " " << at;
    }
  }
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::ostringstream out;
  writeTable(out, rows);
  return out.str();
}

TEST(WriteTable, AlignsByDisplayWidth) {
  EXPECT_EQ(Table({{"ID", "STATUS", "TITLE"},
                   {"s1", "ready / 待查看", "fix"},
                   {"s22", "idle", "cafe\xcc\x81 menu"}}),
            "ID   STATUS          TITLE\n"
            "s1   ready / 待查看  fix\n"
            "s22  idle            cafe\xcc\x81 menu\n");
}

TEST(WriteTable, RaggedRowsAndNoPaddingAfterTheLastCell) {
  EXPECT_EQ(Table({{"A", "B", "C"}, {"longer"}, {}, {"x", "全角"}}),
            "A       B     C\n"
            "longer\n"
            "\n"
            "x       全角\n");
  EXPECT_EQ(Table({}), "");
}

std::string Tabbed(std::string_view text) {
  std::ostringstream out;
  writeTabbed(out, text);
  return out.str();
}

TEST(WriteTabbed, BlocksAndCharacterWidths) {
  const std::pair<std::string, std::string> cases[] = {
      {"a:\tb\nlonger:\tc\n", "a:       b\nlonger:  c\n"},
      // a line without a tab ends the block: the lines after it align on their own
      {"a\tb\nno tabs here\nlong\tc\n", "a  b\nno tabs here\nlong  c\n"},
      // characters, not display columns
      {"待\tx\nab\ty\n", "待   x\nab  y\n"},
      // nested columns, a trailing tab's empty last cell, a last line without its line end
      {"a\tb\tc\nlong\tb\n", "a     b  c\nlong  b\n"},
      {"k\t\nkey\tv", "k    \nkey  v"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Tabbed(in), want) << in;
}

TEST(ClipWidth, Cases) {
  struct Case {
    std::string in;
    int64_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},   // exactly n wide
      {"abcdefg", 6, "abcde…"},  // one more
      {"待查看", 6, "待查看"},
      {"待查看", 5, "待查…"},
      {"待查看", 4, "待…"},  // a wide character never straddles the cut
      {"e\xcc\x81"
       "abc",
       4,
       "e\xcc\x81"
       "abc"},
      {"e\xcc\x81"
       "abcd",
       4,
       "e\xcc\x81"
       "ab…"},
      {"abc", 1, "…"},
      {"abc", 0, "…"},
      {"abc", -3, "…"},
      {"", 0, ""},
      {"a", 1, "a"},
  };
  for (const auto& c : cases) {
    std::string got = clipWidth(c.in, c.n);
    EXPECT_EQ(got, c.want) << c.in << " " << c.n;
    if (c.n >= 1) {
      EXPECT_LE(textWidth(got), c.n);
    }
  }
}

TEST(ClipLine, FoldsWhiteSpaceAndCountsCharacters) {
  struct Case {
    std::string in;
    int64_t n;
    std::string want;
  };
  const Case cases[] = {
      {"  fix  the\n bug ", 10, "fix the b…"},
      {"a  bc\n def", 10, "a bc def"},
      {"fix  the\nbug", 11, "fix the bug"},
      {"a \t\r\n b", 10, "a b"},
      {"待查看待查看", 5, "待查看待…"},
      {"abcdef", 1, "…"},
      {"", 3, ""},
      {"   ", 3, ""},
      {"a\xc2\xa0"
       "b",
       10, "a b"},  // a no-break space is white space
  };
  for (const auto& c : cases) EXPECT_EQ(clipLine(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(SessionStatusWords, EveryNumber) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "unspecified"}, {1, "<unset>"}, {2, "starting"},       {3, "working"}, {4, "idle"},
      {5, "needs you"},   {6, "error"},   {7, "ready / 待查看"}, {8, "<unset>"}, {-1, "<unset>"},
  };
  for (const auto& [n, words] : cases) EXPECT_EQ(sessionStatusWords(n), words) << n;
}

}  // namespace
}  // namespace quav::cli
