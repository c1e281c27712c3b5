/*
 * Reads a person's text into the choices the echo agent acts on, with functions that keep no state
 * and need no lock. Words picks the verb and returns what follows it; SlowParts and FailReason
 * read such a remainder further. Input that fits no rule is an ordinary result, not an error: no
 * verb, a one-second delay or the reason 10.
 */
#include "app/module/session/harness/echo/script.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/utf8.h"

namespace quav::session::harness::echo {
namespace {

// The space is required, so "runner x" does not name "run"; the strict size test keeps
// text[word.size()] in range.
bool StartsWithWord(std::string_view text, std::string_view word) {
  return text.size() > word.size() && text.substr(0, word.size()) == word &&
         text[word.size()] == ' ';
}

// A whole number from 1 to 5 written in decimal digits.
bool RetryCount(std::string_view s) {
  if (s.empty()) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "3x" stops short of the end and is refused, as is a number too large for int.
  return ec == std::errc() && end == s.data() + s.size() && v >= 1 && v <= 5;
}

}  // namespace

Verb Words(std::string_view text) {
  // What follows "ask " is neither trimmed nor required, unlike the verbs in the loop below.
  if (text.size() >= 4 && text.substr(0, 4) == "ask ") {
    return {"ask", std::string(text.substr(4))};
  }
  for (std::string_view word : {"write", "run", "plan", "subagent", "fail", "slowly", "tools"}) {
    if (!StartsWithWord(text, word)) continue;
    std::string_view rest = base::TrimUnicodeSpace(text.substr(word.size() + 1));
    // A verb with only blanks after it falls through, so "run   " comes back whole with no verb.
    if (!rest.empty()) return {std::string(word), std::string(rest)};
  }
  if (StartsWithWord(text, "retry")) {
    std::string_view rest = base::TrimUnicodeSpace(text.substr(6));
    if (RetryCount(rest)) return {"retry", std::string(rest)};
  }
  for (std::string_view word : {"refuse", "instructions?"}) {
    if (text == word) return {std::string(word), ""};
    if (StartsWithWord(text, word)) {
      return {std::string(word), std::string(base::TrimUnicodeSpace(text.substr(word.size() + 1)))};
    }
  }
  return {"", std::string(text)};
}

std::string Blocked(std::string_view working_dir, std::string_view path) {
  if (working_dir.empty() || !base::IsAbsPath(path)) return "";
  std::optional<std::string> rel = base::RelPath(working_dir, path);
  // "/work/ab/x" seen from "/work/a" is "../ab/x" and so outside; testing for "../" rather than
  // ".." keeps a name such as "..x" inside.
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::string(path);
  return "";
}

Slow SlowParts(std::string_view rest) {
  size_t space = rest.find(' ');
  if (space != std::string_view::npos) {
    std::optional<base::Duration> d = base::ParseDuration(rest.substr(0, space));
    if (d && *d > base::Duration::zero() && *d <= 30 * base::kSecond) {
      return {*d, std::string(rest.substr(space + 1))};
    }
  }
  return {base::kSecond, std::string(rest)};
}

int64_t FailReason(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, int64_t>, 7> kReasons{{
      {"signed_out", 3},
      {"credentials", 4},
      {"unreachable", 5},
      {"refused", 6},
      {"model", 7},
      {"context_full", 8},
      {"limited", 9},
  }};
  for (const auto& [w, reason] : kReasons) {
    if (w == word) return reason;
  }
  return 10;
}

std::string WriteDiff(std::string_view path) {
  std::string out = "--- ";
  out += path;
  out += "\n+++ ";
  out += path;
  // The counts of 3 are two context lines plus the one removed or added; they must change with the
  // body.
  out += "\n@@ -1,3 +1,3 @@\n # notes\n-a line echo replaces\n+a line echo writes\n the end\n";
  return out;
}

}  // namespace quav::session::harness::echo
