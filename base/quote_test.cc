/*
 * Checks Quote and IsPrint against tables and ShellQuote against a shell. The expected texts are
 * mostly raw literals, so their backslashes are the ones Quote has to write. The shell test does
 * not compare the quoted form itself; it checks that the shell reads it back as the original text.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "base/shell_testing.h"

namespace quav::base {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  // The text with a zero byte is given its length, since a view made from a literal alone would
  // end at that byte. "abc\xff" and "def" are separate literals because \xffdef would be read as
  // one hex escape.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      // Truncated, overlong and surrogate encodings: every byte on its own.
      {"\xe2\x98", R"("\xe2\x98")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // A well-formed U+FFFD is an ordinary printable character.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\u263a \u00e9 e\u0301 \u4e16", "\"\u263a \u00e9 e\u0301 \u4e16\""},
      {"\U0001F600", "\"\U0001F600\""},
      // Spaces other than U+0020, C1 controls, format characters, private use, unassigned.
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u0085", R"("\u0085")"},
      {"a\u200bb\ufeff", R"("a\u200bb\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// A shell reads the quoted word back as the text, whatever it holds.
TEST(Quote, ShellQuoteReadsBackThroughTheShell) {
  // The texts hold what a shell would act on outside quotes: an empty word, quotes, a variable, a
  // command substitution, a wildcard and a line break.
  for (const std::string text : {"", "plain", "it's", "'", "$HOME `id` \"x\" \\ *", "a\nb"}) {
    const auto [got, code] = testing::RunShell("printf %s " + ShellQuote(text));
    // Bad quoting can leave a command that the shell cannot parse, which shows up here as a
    // failing exit code.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(got, text) << ShellQuote(text);
  }
}

TEST(Quote, IsPrint) {
  struct Case {
    char32_t c;
    bool want;
  };
  // The edges matter most: 0x10FFFF is the last code point, 0x110000 the first value beyond, and
  // 0xFFFFFFFF is negative once it becomes a signed 32-bit value. 0xD800 and 0xDFFF are the ends
  // of the surrogate range.
  const Case cases[] = {
      {U'a', true},        {U' ', true},    {U'~', true},    {U'0', true},      {0x00E9, true},
      {0x0301, true},      {0x20AC, true},  {0x1F600, true}, {0xFFFD, true},    {0x00, false},
      {U'\t', false},      {0x7F, false},   {0x9F, false},   {0x00A0, false},   {0x2028, false},
      {0x2029, false},     {0x3000, false}, {0x200B, false}, {0xFEFF, false},   {0xE000, false},
      {0xD800, false},     {0xDFFF, false}, {0x0378, false}, {0x10FFFF, false}, {0x110000, false},
      {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    // The cast makes the message show the code point as a number.
    EXPECT_EQ(IsPrint(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace quav::base
