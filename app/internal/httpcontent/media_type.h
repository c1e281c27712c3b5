// Media types of content: told from its first bytes by the content-sniffing rules that browsers
// and HTTP servers share for content of unknown type (a table of byte patterns for HTML, XML,
// PDF, PostScript, text with a byte order mark, images, audio and video, fonts and archives,
// then text or arbitrary bytes), or from a file name's ending where the name is the program's
// own (the workbench bundle).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quav::httpcontent {

// How many first bytes DetectMediaType looks at.
inline constexpr size_t kSniffBytes = 512;

// The media type of content that begins with these bytes (at most kSniffBytes count). Text types
// carry their character set: "text/html; charset=utf-8", "text/xml; charset=utf-8", and
// "text/plain; charset=utf-8" for content without binary control bytes (an empty file
// included), "text/plain; charset=utf-16be" or "utf-16le" after a UTF-16 byte order mark.
// Content that nothing matches and that holds binary bytes is "application/octet-stream".
std::string DetectMediaType(std::string_view first_bytes);

// The media type of a file name's ending (".js", compared without regard to ASCII case), text
// types with "; charset=utf-8"; empty for an ending the table does not know.
std::string TypeByExtension(std::string_view ext);

}  // namespace quav::httpcontent
