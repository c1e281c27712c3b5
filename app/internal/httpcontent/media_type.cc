#include "app/internal/httpcontent/media_type.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace quav::httpcontent {

namespace {

using namespace std::string_view_literals;

// The white space that may come before a page's first tag.
constexpr std::string_view kBlanks = "\t\n\f\r "sv;

// One row of the sniffing table. The content matches when, after any leading bytes of `ignored`,
// each byte ANDed with the mask's byte (0xff for all when the mask is empty) equals the
// pattern's byte; with `tag` the match must then go on with a blank or '>' (so "<b" is not
// "<br"). A row with `test` is told by that function instead of a pattern. A mask of 0xdf on a
// letter makes it match in either case (the pattern holds the capital).
struct Row {
  std::string_view pattern;
  std::string_view mask;
  std::string_view ignored;
  bool tag = false;
  bool (*test)(std::string_view) = nullptr;
  std::string_view type;
};

uint32_t BigEndian32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// An ISO media file whose first box is "ftyp" naming the "mp4" brand as its major brand or one
// of its compatible brands.
bool IsMP4(std::string_view b) {
  if (b.size() < 12) return false;
  const uint32_t box = BigEndian32(b, 0);
  if (box > b.size() || box % 4 != 0) return false;
  if (b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;
  for (size_t at = 16; at + 3 <= box; at += 4) {
    if (b.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length in bytes of the variable-size integer of an EBML element that begins at `at`: one
// more than the count of zero bits before the first set bit of its first byte, at most 8.
size_t VintLength(std::string_view b, size_t at) {
  const auto first = static_cast<unsigned char>(b[at]);
  size_t n = 1;
  for (unsigned mask = 0x80; n < 8 && (first & mask) == 0; mask >>= 1) ++n;
  return n;
}

// An EBML document whose DocType element, within the first 38 bytes, reads "webm" (after any
// zero padding).
bool IsWebM(std::string_view b) {
  if (b.size() < 4 || b.substr(0, 4) != "\x1a\x45\xdf\xa3"sv) return false;
  for (size_t at = 4; at < b.size() && at < 38; ++at) {
    if (b.substr(at, 2) != "\x42\x82"sv) continue;
    size_t value = at + 2;
    if (value >= b.size()) return false;
    value += VintLength(b, value);
    if (value + 4 > b.size()) return false;
    while (value < b.size() && b[value] == '\0') ++value;
    if (b.substr(value, 4) == "webm") return true;
  }
  return false;
}

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kUTF8Text = "text/plain; charset=utf-8";

// The rows in the order they are tried; the first that matches gives the type.
constexpr std::array kTable = {
    // Pages and markup, after leading white space; tags in either case.
    Row{"<!DOCTYPE HTML", "\xff\xff\xdf\xdf\xdf\xdf\xdf\xdf\xdf\xff\xdf\xdf\xdf\xdf", kBlanks, true,
        nullptr, kHTML},
    Row{"<HTML", "\xff\xdf\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<HEAD", "\xff\xdf\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<SCRIPT", "\xff\xdf\xdf\xdf\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<IFRAME", "\xff\xdf\xdf\xdf\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<H1", "\xff\xdf\xff", kBlanks, true, nullptr, kHTML},
    Row{"<DIV", "\xff\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<FONT", "\xff\xdf\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<TABLE", "\xff\xdf\xdf\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<A", "\xff\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<STYLE", "\xff\xdf\xdf\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<TITLE", "\xff\xdf\xdf\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<B", "\xff\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<BODY", "\xff\xdf\xdf\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<BR", "\xff\xdf\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<P", "\xff\xdf", kBlanks, true, nullptr, kHTML},
    Row{"<!--", "", kBlanks, true, nullptr, kHTML},
    Row{"<?xml", "", kBlanks, false, nullptr, "text/xml; charset=utf-8"},
    Row{"%PDF-", "", "", false, nullptr, "application/pdf"},
    Row{"%!PS-Adobe-", "", "", false, nullptr, "application/postscript"},
    // Text that opens with a byte order mark (followed by at least one more byte).
    Row{"\xfe\xff\0\0"sv, "\xff\xff\0\0"sv, "", false, nullptr, "text/plain; charset=utf-16be"},
    Row{"\xff\xfe\0\0"sv, "\xff\xff\0\0"sv, "", false, nullptr, "text/plain; charset=utf-16le"},
    Row{"\xef\xbb\xbf\0"sv, "\xff\xff\xff\0"sv, "", false, nullptr, kUTF8Text},
    // Images.
    Row{"\0\0\x01\0"sv, "", "", false, nullptr, "image/x-icon"},
    Row{"\0\0\x02\0"sv, "", "", false, nullptr, "image/x-icon"},
    Row{"BM", "", "", false, nullptr, "image/bmp"},
    Row{"GIF87a", "", "", false, nullptr, "image/gif"},
    Row{"GIF89a", "", "", false, nullptr, "image/gif"},
    Row{"RIFF\0\0\0\0WEBPVP"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff\xff\xff"sv, "", false,
        nullptr, "image/webp"},
    Row{"\x89PNG\r\n\x1a\n", "", "", false, nullptr, "image/png"},
    Row{"\xff\xd8\xff", "", "", false, nullptr, "image/jpeg"},
    // Audio and video.
    Row{"FORM\0\0\0\0AIFF"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, "", false, nullptr,
        "audio/aiff"},
    Row{"ID3", "", "", false, nullptr, "audio/mpeg"},
    Row{"OggS\0"sv, "", "", false, nullptr, "application/ogg"},
    Row{"MThd\0\0\0\x06"sv, "", "", false, nullptr, "audio/midi"},
    Row{"RIFF\0\0\0\0AVI "sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, "", false, nullptr,
        "video/avi"},
    Row{"RIFF\0\0\0\0WAVE"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, "", false, nullptr,
        "audio/wave"},
    Row{"", "", "", false, IsMP4, "video/mp4"},
    Row{"", "", "", false, IsWebM, "video/webm"},
    // Fonts: an embedded OpenType font carries its magic number "LP" at bytes 34 and 35.
    Row{"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
        "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff"sv, "", false,
        nullptr, "application/vnd.ms-fontobject"},
    Row{"\0\x01\0\0"sv, "", "", false, nullptr, "font/ttf"},
    Row{"OTTO", "", "", false, nullptr, "font/otf"},
    Row{"ttcf", "", "", false, nullptr, "font/collection"},
    Row{"wOFF", "", "", false, nullptr, "font/woff"},
    Row{"wOF2", "", "", false, nullptr, "font/woff2"},
    // Archives.
    Row{"\x1f\x8b\x08", "", "", false, nullptr, "application/x-gzip"},
    Row{"PK\x03\x04", "", "", false, nullptr, "application/zip"},
    Row{"Rar!\x1a\x07\0"sv, "", "", false, nullptr, "application/x-rar-compressed"},
    Row{"Rar!\x1a\x07\x01\0"sv, "", "", false, nullptr, "application/x-rar-compressed"},
};

// Every mask is as long as its pattern, or empty.
constexpr bool MasksFit() {
  for (const Row& r : kTable) {
    if (!r.mask.empty() && r.mask.size() != r.pattern.size()) return false;
    if ((r.test == nullptr) == r.pattern.empty()) return false;
  }
  return true;
}
static_assert(MasksFit(), "a sniffing row's mask does not fit its pattern");

bool Matches(const Row& r, std::string_view b) {
  if (r.test != nullptr) return r.test(b);
  if (b.size() < r.pattern.size()) return false;
  size_t at = 0;
  while (at < b.size() && r.ignored.find(b[at]) != std::string_view::npos) ++at;
  if (b.size() - at < r.pattern.size()) return false;
  for (size_t p = 0; p < r.pattern.size(); ++p, ++at) {
    auto got = static_cast<unsigned char>(b[at]);
    if (!r.mask.empty()) got &= static_cast<unsigned char>(r.mask[p]);
    if (got != static_cast<unsigned char>(r.pattern[p])) return false;
  }
  return !r.tag || (at < b.size() && (b[at] == ' ' || b[at] == '>'));
}

// A byte that text never holds: the C0 controls other than tab, line feed, form feed, carriage
// return and escape.
bool Binary(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string DetectMediaType(std::string_view b) {
  b = b.substr(0, kSniffBytes);
  for (const Row& r : kTable) {
    if (Matches(r, b)) return std::string(r.type);
  }
  for (char c : b) {
    if (Binary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return std::string(kUTF8Text);
}

std::string TypeByExtension(std::string_view ext) {
  struct Known {
    std::string_view ext, type;
  };
  static constexpr std::array<Known, 24> kTypes = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  std::string lower = base::AsciiLower(ext);
  for (const Known& k : kTypes) {
    if (k.ext == lower) return std::string(k.type);
  }
  return {};
}

}  // namespace quav::httpcontent
