#include "app/ui/cli/table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/ui/cli/language.h"
#include "base/utf8.h"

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

// The widths by their definition, a character at a time, against which the word-at-a-time
// reading is checked.
int64_t PlainWidth(std::string_view s) {
  int64_t w = 0;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    w += runeWidth(r.value);
    s.remove_prefix(r.size);
  }
  return w;
}

// Texts whose every kind of character and byte the fast reading treats apart: ASCII, controls
// and NUL, two-, three- and four-byte characters narrow, wide and of no width, and invalid bytes:
// a lone continuation, a bad lead, truncated forms, overlong forms, a surrogate, a value past
// U+10FFFF.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces{
      "a",
      " ",
      "~",
      "\t",
      "\x7f",
      std::string(1, '\0'),
      "\x1b",
      "\xc3\xa9",          // é
      "\xcc\x81",          // a combining acute
      "\xc2\x80",          // a C1 control, one column
      "\xe5\xad\x97",      // 字
      "\xe1\x84\x80",      // a Hangul leading consonant, wide, looked up
      "\xef\xbd\xb1",      // a halfwidth katakana
      "\xef\xbc\xa1",      // a fullwidth A
      "\xe2\x80\x8b",      // a zero width space
      "\xef\xb8\x8f",      // a variation selector
      "\xe3\x80\x80",      // an ideographic space
      "\xf0\x9f\x98\x80",  // 😀
      "\xf0\xa0\x80\x80",  // a supplementary ideograph
      "\x80",
      "\xff",
      "\xc0\xaf",
      "\xc3",
      "\xe5\xad",
      "\xe0\x80\x80",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf0\x9f\x98",
  };
  return pieces;
}

TEST(TextWidth, AsTheCharactersSumWherever) {
  // Every piece, alone and in pairs, after and before ASCII runs of every length around the
  // word's, so that each falls at every place of a word, of a shifted last word and of a short
  // text.
  std::vector<std::string> texts;
  for (const auto& a : Pieces()) {
    texts.push_back(a);
    for (const auto& b : Pieces()) texts.push_back(a + b);
  }
  for (const auto& t : texts) {
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after : {0, 1, 3, 7, 8, 9, 16}) {
        std::string s = std::string(before, 'x') + t + std::string(after, 'y');
        ASSERT_EQ(textWidth(s), PlainWidth(s)) << testing::PrintToString(s);
      }
    }
  }
  // A text of every piece over and over: long runs across many words.
  std::string all;
  for (int i = 0; i < 5; ++i) {
    for (const auto& p : Pieces()) all += p + std::string(static_cast<size_t>(i), 'z');
  }
  EXPECT_EQ(textWidth(all), PlainWidth(all));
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

TEST(WriteTable, Cases) {
  struct Case {
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  const Case cases[] = {
      // an invalid byte takes a column, controls none
      {{{"a\xff", "b"}, {"\t\x1bz", "c"}}, "a\xff  b\n\t\x1bz   c\n"},
      // empty cells pad like any other; an empty last cell leaves the padding before it
      {{{"", "x", ""}, {"ab", "", "y"}}, "    x  \nab     y\n"},
      // a four-byte character is two columns, a zero width one none
      {{{"\xf0\x9f\x98\x80", "1"}, {"a\xe2\x80\x8b", "2"}},
       "\xf0\x9f\x98\x80  1\na\xe2\x80\x8b   2\n"},
      // padding longer than the blocks it is written in
      {{{std::string(40, 'w'), "1"}, {"s", "2"}, {std::string(17, 'v'), "3"}},
       std::string(40, 'w') + "  1\ns" + std::string(41, ' ') + "2\n" + std::string(17, 'v') +
           std::string(25, ' ') + "3\n"},
      // the widest cell of a padded column is the last of a shorter row
      {{{"a", "b", "c"}, {"x", "全角全角"}}, "a  b         c\nx  全角全角\n"},
      // rows of one cell only, and empty rows: nothing is padded
      {{{"wide 字"}, {}, {"x"}}, "wide 字\n\nx\n"},
      {{{}, {}}, "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Table(c.rows), c.want) << c.want;
}

// A cell that clipWidth cut is said once under the table, in the person's language, with how
// to see it whole; a "…" inside a cell is no cut.
TEST(WriteTable, SaysOnceUnderItThatACellIsCut) {
  const std::string cut = clipWidth(std::string(70, 'x'), 60);
  const std::string note = "Cells ending in \u2026 are cut short: --json shows them whole\n";
  struct Case {
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  const Case cases[] = {
      {{{"A", "B"}, {"a", cut}}, "A  B\na  " + cut + "\n" + note},
      {{{"A", "B"}, {cut, "b"}, {cut, cut}},
       "A" + std::string(61, ' ') + "B\n" + cut + "  b\n" + cut + "  " + cut + "\n" + note},
      {{{"A", "B"}, {"a\u2026b", "b"}}, "A    B\na\u2026b  b\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Table(c.rows), c.want);
  commandLanguage chinese("zh_CN.UTF-8");
  EXPECT_EQ(Table({{"A"}, {cut}}),
            "A\n" + cut + "\n以 \u2026 结尾的单元格被截短了：加 --json 可看到全文\n");
}

// The table by its definition: columns of the widest cell by the plain widths, padded with
// appends.
std::string PlainTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<int64_t> widths;
  for (const auto& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], PlainWidth(row[i]));
  }
  std::string text;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      text += row[i];
      if (i + 1 < row.size()) text.append(widths[i] - PlainWidth(row[i]) + 2, ' ');
    }
    text += '\n';
  }
  return text;
}

TEST(WriteTable, AsByItsDefinitionOverATableOfTexts) {
  // Rows of every length up to nine cells, of the pieces between ASCII runs of many lengths,
  // empty cells among them, long rows before and after short ones.
  const auto& pieces = Pieces();
  std::vector<std::vector<std::string>> rows;
  size_t k = 0;
  for (size_t r = 0; r < 120; ++r) {
    std::vector<std::string> row;
    size_t length = (r * 7) % 10;
    for (size_t i = 0; i < length; ++i, ++k) {
      if (k % 11 == 0) {
        row.emplace_back();
        continue;
      }
      row.push_back(std::string(k % 19, 'c') + pieces[k % pieces.size()] +
                    std::string((k / 3) % 5, 'd') + pieces[(k * 5) % pieces.size()]);
    }
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(Table(rows), PlainTable(rows));
  // The same rows, all as long as the longest, then each cut back by one: the last column
  // measured and not.
  auto full = rows;
  for (auto& row : full) row.resize(9);
  EXPECT_EQ(Table(full), PlainTable(full));
  for (auto& row : full) row.pop_back();
  full.back().emplace_back("the one row with a ninth cell, wider than any 全角");
  EXPECT_EQ(Table(full), PlainTable(full));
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
      {0, "unspecified"}, {1, "<unset>"}, {2, "starting"}, {3, "working"}, {4, "idle"},
      {5, "needs you"},   {6, "error"},   {7, "ready"},    {8, "<unset>"}, {-1, "<unset>"},
  };
  for (const auto& [n, words] : cases) EXPECT_EQ(sessionStatusWords(n), words) << n;
}

TEST(SessionStatusWords, InThePersonsLanguageOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"zh_CN.UTF-8", "待查看"},
      {"ZH_tw", "待查看"},
      {"en_US.UTF-8", "ready"},
      {"C", "ready"},
      {"z", "ready"},
      {"", "ready"},
  };
  for (const auto& [lang, words] : cases) {
    commandLanguage language(lang);
    EXPECT_EQ(sessionStatusWords(7), words) << lang;
    EXPECT_EQ(sessionStatusWords(4), "idle") << lang;
  }
  EXPECT_EQ(sessionStatusWords(7), "ready");
}

}  // namespace
}  // namespace quav::cli
