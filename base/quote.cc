/*
 * Turns a text into a quoted one, for messages or for a shell. Quote takes one character at a time
 * from the front, copies it when IsPrint accepts it and escapes it otherwise. ShellQuote works on
 * plain bytes and decodes nothing.
 */
#include "base/quote.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace quav::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` hex digits of v, padded with zeros: 0x85 in four digits is 0085.
// Higher digits would be lost, so the caller picks a width that fits.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t c) {
  if (c == U' ') return true;
  // Comes before the cast, which would make 0xFFFFFFFF negative.
  if (c > 0x10FFFF) return false;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed and reopened around the
      // quote: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto b = static_cast<unsigned char>(text[0]);
    Rune r{b, 1};
    if (b >= 0x80) r = DecodeRune(text);
    text.remove_prefix(r.size);
    // A valid U+FFFD is three bytes long and printable; a one-byte error is a bad byte.
    if (r.size == 1 && r.value == kRuneError) {
      out += "\\x";
      AppendHex(out, b, 2);
      continue;
    }
    char32_t c = r.value;
    // Both characters are printable, so this must come before IsPrint, which would let them
    // through bare.
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (IsPrint(c)) {
      AppendRune(out, c);
      continue;
    }
    switch (c) {
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (c < U' ' || c == 0x7F) {
          out += "\\x";
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          AppendHex(out, c, 4);
        } else {
          out += "\\U";
          AppendHex(out, c, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quav::base
