// Held marks: the text form of a set of change marks that a long poll hands back to say what the
// caller has already seen ("agents=3,chats=7"), written from the marks of one answer and read
// with the next request.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quav::held {

// Every fault of a held text is this one failure.
inline constexpr base::Sentinel ErrHeld{"held is kind=mark, joined by commas"};

// A kind of account data (non-empty, without "," or "=") and its change mark (never negative).
using Marks = std::map<std::string, int64_t>;

// The pairs kind=mark in ascending byte order of kind, joined by ","; the empty set is "".
std::string Write(const Marks& marks);

// The marks of a held text; "" gives none. Throws base::Error of kind ErrHeld for a piece without
// "=", an empty kind, a mark that is not a decimal 64-bit integer or is negative, or a kind given
// twice.
Marks Read(std::string_view text);

}  // namespace quav::held
