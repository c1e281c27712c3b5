// The JSON reader's reading of one string, apart from the reader, for the readers that scan a
// narrower JSON of their own and must read its strings exactly as the reader does (the device
// link's frame lines). Apart from json.h, which nearly every file includes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quav::base::json {

// Reads the JSON string whose opening quote is text[quote] into out, replacing what it held
// (its room is kept), with the text Reader gives for it: escapes resolved, a lone surrogate
// escape or an invalid UTF-8 byte as U+FFFD. The offset just past its closing quote; 0 when no
// valid string starts there (Reader tells why).
size_t ReadStringAt(std::string_view text, size_t quote, std::string& out);

}  // namespace quav::base::json
