// Media types of content: told from its first bytes (the few kinds the workbench draws or decodes:
// PDF, PNG, JPEG, GIF, WebP, HTML, UTF-8 text, anything else application/octet-stream), or from a
// file name's ending where the name is the program's own (the workbench bundle).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quav::httpcontent {

// How many first bytes DetectMediaType looks at.
inline constexpr size_t kSniffBytes = 512;

// The media type of content that begins with these bytes (at most kSniffBytes count). Text is
// "text/plain; charset=utf-8" when the bytes are UTF-8 (a sequence cut at the end included)
// without control characters other than tab, line feed, form feed and carriage return; an
// empty file is text.
std::string DetectMediaType(std::string_view first_bytes);

// The media type of a file name's ending (".js", compared without regard to ASCII case), text
// types with "; charset=utf-8"; empty for an ending the table does not know.
std::string TypeByExtension(std::string_view ext);

}  // namespace quav::httpcontent
