// Walking one record of a transcript with base::json::Reader, without building a document: the
// members of an object and the elements of an array, each handed to a callback that takes the
// value itself, and the time a record was written. The adapters' readers of their own records are
// made of these.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace quav::session::harness::jsonl {

// Calls `each(key)` for every member of the object that is the next value; `each` takes the
// member's value. False, with the value skipped, when it is not an object (null included).
template <typename F>
bool Object(base::json::Reader& r, F&& each) {
  if (r.Peek() != base::json::Token::kBeginObject) {
    r.SkipValue();
    return false;
  }
  r.Next();
  for (;;) {
    if (r.Next() == base::json::Token::kEndObject) return true;
    const std::string key = r.Str();
    each(key);
  }
}

// Calls `each()` for every element of the array that is the next value; `each` takes the
// element. False, with the value skipped, when it is not an array.
template <typename F>
bool Array(base::json::Reader& r, F&& each) {
  if (r.Peek() != base::json::Token::kBeginArray) {
    r.SkipValue();
    return false;
  }
  r.Next();
  while (r.Peek() != base::json::Token::kEndArray) each();
  r.Next();
  return true;
}

// Whether nothing but white space follows the value read.
inline bool AtEnd(base::json::Reader& r) { return r.Next() == base::json::Token::kEnd; }

// Calls `each(r, key)` for every member of `text`, which must be one JSON object and nothing
// more, `each` taking the member's value from r; false for anything else, malformed or deeper
// than max_depth text included.
template <typename F>
bool Members(std::string_view text, F&& each, int max_depth = base::json::kDefaultMaxDepth) {
  if (text.empty()) return false;
  try {
    base::json::Reader r(text, max_depth);
    bool object = Object(r, [&](const std::string& k) { each(r, k); });
    return object && AtEnd(r);
  } catch (const base::json::SyntaxError&) {
    return false;
  }
}

// The next value as it is written in `text`, which r reads: r is just past a member's name.
std::string_view Raw(base::json::Reader& r, std::string_view text);

// A time read from RFC 3339 text, in UTC; the zero time for unreadable text or a year before
// 2000 (a clock that was never set).
base::Time Stamp(std::string_view text);
// The same of the next value when it is a string; another value is skipped and leaves out as it
// was.
void Stamp(base::json::Reader& r, base::Time& out);

}  // namespace quav::session::harness::jsonl
