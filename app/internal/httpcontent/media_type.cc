#include "app/internal/httpcontent/media_type.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace quav::httpcontent {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The tags that make a page HTML when the content opens with one of them (after white space),
// in any letter case, followed by a blank or ">".
bool LooksHTML(std::string_view b) {
  size_t i = 0;
  while (i < b.size() &&
         (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) {
    ++i;
  }
  b.remove_prefix(i);
  static constexpr std::array<std::string_view, 17> kTags = {"<!doctype html",
                                                             "<html",
                                                             "<head",
                                                             "<script",
                                                             "<iframe",
                                                             "<h1",
                                                             "<div",
                                                             "<font",
                                                             "<table",
                                                             "<a",
                                                             "<style",
                                                             "<title",
                                                             "<b",
                                                             "<body",
                                                             "<br",
                                                             "<p",
                                                             "<!--"};
  for (std::string_view tag : kTags) {
    if (b.size() <= tag.size()) continue;
    if (!base::EqualFoldAscii(b.substr(0, tag.size()), tag)) continue;
    char next = b[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// UTF-8 without binary control bytes; a sequence that the cut at kSniffBytes split counts.
bool LooksText(std::string_view b, bool window_full) {
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7f) {
        return false;
      }
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    size_t j = 1;
    for (; j <= n && i + j < b.size(); ++j) {
      unsigned char d = static_cast<unsigned char>(b[i + j]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (j <= n) return window_full;  // cut short by the sniffing window only
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string DetectMediaType(std::string_view b) {
  b = b.substr(0, kSniffBytes);
  if (StartsWith(b, "%PDF-")) return "application/pdf";
  if (StartsWith(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(b, "\xff\xd8\xff")) return "image/jpeg";
  if (StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a")) return "image/gif";
  if (b.size() >= 14 && StartsWith(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (LooksHTML(b)) return "text/html; charset=utf-8";
  std::string_view text = b;
  if (StartsWith(text, "\xef\xbb\xbf")) text.remove_prefix(3);
  if (LooksText(text, b.size() == kSniffBytes)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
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
