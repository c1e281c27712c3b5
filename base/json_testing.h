// The JSON string writer byte by byte, for the tests and the fuzz target to hold the writer's
// wide scan against: AppendString must write what this writes, byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace quav::base::json::testing {

inline void AppendStringBytewise(std::string& out, std::string_view s, bool html_safe = true,
                                 bool line_safe = true) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain =
          b >= 0x20 && b != '"' && b != '\\' && !(html_safe && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          // These two hex digits are enough because b is below 0x80 here: '<' is 0x3c and gives 3,
          // then c.
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // The size tells a bad byte from a real U+FFFD in the text, which decodes to the same value
    // from three bytes and is kept as it stands.
    if (r.value == kRuneError && r.size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (line_safe && (r.value == 0x2028 || r.value == 0x2029)) {
      out.append(s.data() + start, i - start);
      out.append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

}  // namespace quav::base::json::testing
