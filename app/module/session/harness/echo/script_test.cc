/*
 * Checks the script functions against fixed inputs and expected results, with rows on both sides
 * of the limits on retries and delays. The table loops use EXPECT, not ASSERT, so one run reports
 * all the failing rows, and each prints its input to show which row failed. No fixture is needed,
 * since the functions work on their arguments alone.
 */
#include "app/module/session/harness/echo/script.h"

#include <gtest/gtest.h>

namespace quav::session::harness::echo {
namespace {

TEST(ScriptTest, Words) {
  struct Case {
    std::string_view text;
    Verb want;
  };
  // The "ask" rows keep their spaces while the other verbs trim, and a bare "refuse" is a verb but
  // a bare "run" is not. Retry is tried at 0, 1, 5 and 6, just outside and just inside its range.
  const Case cases[] = {
      {"ask ", {"ask", ""}},
      {"ask  why? ", {"ask", " why? "}},
      {"ask", {"", "ask"}},
      {"Ask me", {"", "Ask me"}},
      {"run make test ", {"run", "make test"}},
      {"run", {"", "run"}},
      {"run   ", {"", "run   "}},
      {"runner x", {"", "runner x"}},
      {"write /tmp/a", {"write", "/tmp/a"}},
      {"plan  step one", {"plan", "step one"}},
      {"subagent tidy up", {"subagent", "tidy up"}},
      {"fail limited now", {"fail", "limited now"}},
      {"slowly 2s hi", {"slowly", "2s hi"}},
      {"tools look", {"tools", "look"}},
      {"retry 3", {"retry", "3"}},
      {"retry  5 ", {"retry", "5"}},
      {"retry 1", {"retry", "1"}},
      {"retry 0", {"", "retry 0"}},
      {"retry 6", {"", "retry 6"}},
      {"retry x", {"", "retry x"}},
      {"retry", {"", "retry"}},
      {"refuse", {"refuse", ""}},
      {"refuse  this ", {"refuse", "this"}},
      {"refused", {"", "refused"}},
      {"instructions?", {"instructions?", ""}},
      {"instructions? please", {"instructions?", "please"}},
      {"hello", {"", "hello"}},
      {"", {"", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Words(c.text), c.want) << c.text;
  }
}

TEST(ScriptTest, Blocked) {
  struct Case {
    std::string_view dir, path, want;
  };
  // "/work/ab/x" begins with the text "/work/a" but is not in that folder, so a plain prefix
  // comparison would fail this row. "../outside" gives empty because relative paths are not
  // judged.
  const Case cases[] = {
      {"/work/a", "/etc/passwd", "/etc/passwd"},
      {"/work/a", "/work/ab/x", "/work/ab/x"},
      {"/work/a", "/work", "/work"},
      {"/work/a", "/work/a/b/c", ""},
      {"/work/a", "/work/a", ""},
      {"/work/a", "/work/a/../a/x", ""},
      {"/work/a", "notes.md", ""},
      {"/work/a", "../outside", ""},
      {"", "/etc/passwd", ""},
      {"rel/dir", "/abs", "/abs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Blocked(c.dir, c.path), c.want) << c.dir << " " << c.path;
  }
}

TEST(ScriptTest, SlowParts) {
  struct Case {
    std::string_view rest;
    base::Duration delay;
    std::string_view text;
  };
  // "0.5m" is exactly 30 s and accepted, while 31 s is not. A refused duration stays in the text:
  // "1m10s" is 70 s, so the delay falls back to one second. "2s" has no space after it and is
  // itself the message.
  const Case cases[] = {
      {"2s hello there", 2 * base::kSecond, "hello there"},
      {"500ms x", 500 * base::kMillisecond, "x"},
      {"1m10s x", base::kSecond, "1m10s x"},
      {"0.5m x", 30 * base::kSecond, "x"},
      {"30s x", 30 * base::kSecond, "x"},
      {"31s x", base::kSecond, "31s x"},
      {"0s x", base::kSecond, "0s x"},
      {"-2s x", base::kSecond, "-2s x"},
      {"1.5s x", 1500 * base::kMillisecond, "x"},
      {"hello there", base::kSecond, "hello there"},
      {"2s", base::kSecond, "2s"},
  };
  for (const Case& c : cases) {
    Slow s = SlowParts(c.rest);
    EXPECT_EQ(s.delay, c.delay) << c.rest;
    EXPECT_EQ(s.text, c.text) << c.rest;
  }
}

TEST(ScriptTest, FailReasons) {
  EXPECT_EQ(FailReason("signed_out"), 3);
  EXPECT_EQ(FailReason("credentials"), 4);
  EXPECT_EQ(FailReason("unreachable"), 5);
  EXPECT_EQ(FailReason("refused"), 6);
  EXPECT_EQ(FailReason("model"), 7);
  EXPECT_EQ(FailReason("context_full"), 8);
  EXPECT_EQ(FailReason("limited"), 9);
  // Matching is case-sensitive, and an empty word gets the same fallback.
  EXPECT_EQ(FailReason("Limited"), 10);
  EXPECT_EQ(FailReason(""), 10);
}

TEST(ScriptTest, WriteDiff) {
  // Compared byte for byte, so both headers need the path and the last newline must stay.
  EXPECT_EQ(WriteDiff("notes.md"),
            "--- notes.md\n+++ notes.md\n@@ -1,3 +1,3 @@\n # notes\n-a line echo replaces\n"
            "+a line echo writes\n the end\n");
}

}  // namespace
}  // namespace quav::session::harness::echo
