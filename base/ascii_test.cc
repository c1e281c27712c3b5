#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace quav::base {
namespace {

TEST(AsciiCaseTest, MapsOnlyAsciiLetters) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-TYPE_9", "content-type_9", "CONTENT-TYPE_9"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      // Other scripts and stray bytes pass unchanged: no Turkish dotless i, no Kelvin sign.
      {"\xC4\xB0\xC4\xB1 \xE2\x84\xAA \xC3\x89\xC3\xA9 \xFF",
       "\xC4\xB0\xC4\xB1 \xE2\x84\xAA \xC3\x89\xC3\xA9 \xFF",
       "\xC4\xB0\xC4\xB1 \xE2\x84\xAA \xC3\x89\xC3\xA9 \xFF"},
      {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
  }
}

TEST(AsciiCaseTest, EqualFold) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"HTTPS", "https", true},
      {"X-Request-Id", "x-request-ID", true},
      {"http", "https", false},
      {"https", "http", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"k", "\xE2\x84\xAA", false},  // the Kelvin sign folds to k only in Unicode
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace quav::base
