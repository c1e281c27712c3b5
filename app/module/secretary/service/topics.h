// What the owned topics and their hand-backs share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quav::secretary::service {

// A topic's key ("chat:<chat>:<topic>") as its chat and topic number; a key without ":" is its
// whole text and 0.
std::pair<std::string, int64_t> SplitTopic(std::string_view key);

// The text, or its first n-1 characters and "…" when it is longer than n.
std::string CutBody(std::string_view text, size_t n);

// A stall time rounded to the minute, in hours and minutes: 30m, 1h, 1h30m.
std::string StallText(int64_t millis);

}  // namespace quav::secretary::service
