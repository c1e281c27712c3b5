/*
 * Runs MatchPath over two tables, one of pairs with the wanted answer and one of patterns that
 * must be refused. The cases share no state, and a failing one does not stop the rest of its
 * table, since the checks used are non-fatal. The patterns are C++ literals, so "a\\*b" reaches
 * MatchPath as a\*b.
 */
#include "server/pkg/prompt/match.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace quav::prompt {
namespace {

TEST(MatchPathTest, Matches) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"prompts/*.tmpl", "prompts/batch.tmpl", true},
      {"prompts/*.tmpl", "prompts/.tmpl", true},
      {"prompts/*.tmpl", "prompts/sub/batch.tmpl", false},  // a star stays in one element
      {"prompts/*.tmpl", "prompts/batch.tmpl.bak", false},
      {"prompts/*.tmpl", "other/batch.tmpl", false},
      {"prompts/*.tmpl", "xprompts/batch.tmpl", false},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"*/*", "a/b", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyc/", false},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "aéc", true},  // one character, not one byte
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"", "", true},
      {"", "a", false},
      {"x", "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPath(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(MatchPathTest, RefusesMalformedPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
  };
  const Case cases[] = {
      {"[", "a"},
      {"a[", "a"},
      {"[]a]", "]"},
      {"[-]", "-"},
      {"[x-]", "x"},
      {"a\\", "a"},
      {"[a-b-c]", "a"},
      // The malformed part is still found after a mismatch decided the answer.
      {"b*[", "a"},
      {"x/*[", "y/z"},
  };
  // In "b*[" against "a", the b already fails; MatchPath still reads the chunk after the star and
  // throws there.
  for (const auto& c : cases) {
    try {
      MatchPath(c.pattern, c.name);
      // Reached only if no exception came, so a pattern that merely does not match fails here too.
      ADD_FAILURE() << c.pattern << " was taken";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "syntax error in pattern") << c.pattern;
    }
  }
}

}  // namespace
}  // namespace quav::prompt
