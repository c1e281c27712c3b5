// Base64 in the two alphabets the program speaks: the standard one with padding (binary fields of
// the API records) and the URL-safe one without padding (paging cursors). Both decoders are
// strict, so that every byte string has exactly one text: no white space, no stray padding, and
// the unused bits of the last group must be zero.
#pragma once

#include <string>
#include <string_view>

namespace quav::base {

// RFC 4648 section 4: "+", "/", "=" padding to whole groups of four.
void AppendBase64(std::string& out, std::string_view bytes);
// Answers false for a text that is not the strict form (out then holds nothing useful).
bool DecodeBase64(std::string_view text, std::string& out);

// RFC 4648 section 5 without padding: "-", "_", no "=".
void AppendBase64RawURL(std::string& out, std::string_view bytes);
// Answers false for a character outside the alphabet (a "=" included), a length that no byte
// string has (one character past a whole group) or unused bits that are not zero.
bool DecodeBase64RawURL(std::string_view text, std::string& out);

}  // namespace quav::base
