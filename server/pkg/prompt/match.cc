#include "server/pkg/prompt/match.h"

#include "base/error.h"
#include "base/utf8.h"

namespace quav::prompt {
namespace {

[[noreturn]] void BadPattern() { throw base::Error("syntax error in pattern"); }

// Splits off the leading stars and the chunk up to the next star outside a class.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a class, with its escape.
char32_t ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') BadPattern();
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) BadPattern();
  }
  base::Rune r = base::DecodeRune(chunk);
  if (r.value == base::kRuneError && r.size == 1) BadPattern();
  chunk.remove_prefix(r.size);
  if (chunk.empty()) BadPattern();
  return r.value;
}

// Matches the chunk at the start of s; on success `s` is left at the rest. The whole chunk is
// read even after a mismatch, so that a malformed chunk is always reported.
bool MatchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          base::Rune rune = base::DecodeRune(s);
          r = rune.value;
          s.remove_prefix(rune.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = ClassChar(chunk);
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            hi = ClassChar(chunk);
          }
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(base::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) BadPattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return !failed;
}

}  // namespace

bool MatchPath(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t = name;
    if (MatchChunk(c.chunk, t) && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool matched = false;
    if (c.star) {
      // Let the star take one more character at a time, never a slash.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        t = name.substr(i + 1);
        if (MatchChunk(c.chunk, t)) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      std::string_view empty;
      MatchChunk(rest.chunk, empty);
    }
    return false;
  }
  return name.empty();
}

}  // namespace quav::prompt
