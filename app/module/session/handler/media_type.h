// The media type of a file told from its first bytes, never from its name: the few kinds the
// workbench draws or decodes (PDF, PNG, JPEG, GIF, WebP, HTML, UTF-8 text), anything else
// application/octet-stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quav::session::handler {

// How many first bytes DetectMediaType looks at.
inline constexpr size_t kSniffBytes = 512;

// The media type of content that begins with these bytes (at most kSniffBytes count). Text is
// "text/plain; charset=utf-8" when the bytes are UTF-8 (a sequence cut at the end included)
// without control characters other than tab, line feed, form feed and carriage return; an
// empty file is text.
std::string DetectMediaType(std::string_view first_bytes);

}  // namespace quav::session::handler
