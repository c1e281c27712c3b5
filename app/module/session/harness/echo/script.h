// The pieces of the echo agent's script that need none of its state: how a person's text names
// a verb, where a write would land, how a slow message reads its delay, and the fixed texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace quav::session::harness::echo {

struct Verb {
  std::string verb;  // empty when the text names none
  std::string rest;  // what follows the verb, or the whole text when there is none

  bool operator==(const Verb&) const = default;
};

// Splits a person's text into the verb it begins with and the rest. Matching is on the exact
// bytes, case-sensitive, and the text is not trimmed first.
Verb Words(std::string_view text);

// The path when a write there would leave the working folder (an absolute path outside it, or
// one that cannot be made relative to it); empty for a relative path, a path inside the folder,
// or when there is no working folder.
std::string Blocked(std::string_view working_dir, std::string_view path);

// A slow message's delay and text, read from what follows "slowly ": a leading duration of more
// than 0 and at most 30 s and a space, else 1 s and the whole text.
struct Slow {
  base::Duration delay;
  std::string text;
};
Slow SlowParts(std::string_view rest);

// The end reason a failed turn reports for the first word after "fail" (EndOther for words not
// in the table).
int64_t FailReason(std::string_view word);

// The diff a write request shows for a path.
std::string WriteDiff(std::string_view path);

}  // namespace quav::session::harness::echo
