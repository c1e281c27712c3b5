// The JSON writer's form of a string, over any sink of bytes, so that a writer that keeps a
// buffer of its own (the record codec's) writes strings as AppendString does without appending
// to a std::string at each piece. Only base/json.cc and the record codec include it.
#pragma once

#include <string_view>

#include "base/json_scan.h"
#include "base/utf8.h"

namespace quav::base::json::internal {

// The rest of PutString, from i, the first byte that is not plain, on; the opening quote and the
// bytes before i are to be written still.
template <bool kHtml, class Sink>
[[gnu::noinline]] void PutEscaped(Sink& sink, std::string_view s, size_t i, bool line_safe) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const size_t n = s.size();
  sink.Put('"');
  size_t start = 0;  // the plain bytes not yet written
  while (i < n) {
    auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      sink.Put(p + start, i - start);
      switch (b) {
        case '"':
          sink.Put("\\\"", 2);
          break;
        case '\\':
          sink.Put("\\\\", 2);
          break;
        case '\b':
          sink.Put("\\b", 2);
          break;
        case '\f':
          sink.Put("\\f", 2);
          break;
        case '\n':
          sink.Put("\\n", 2);
          break;
        case '\r':
          sink.Put("\\r", 2);
          break;
        case '\t':
          sink.Put("\\t", 2);
          break;
        default: {
          // Another byte below 0x20, or '<', '>' or '&'.
          const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          sink.Put(u, sizeof u);
        }
      }
      start = ++i;
    } else {
      const Rune r = DecodeRune(s.substr(i));
      if (r.value == kRuneError && r.size == 1) {
        sink.Put(p + start, i - start);
        sink.Put("\\ufffd", 6);
        start = ++i;
      } else if (line_safe && (r.value == 0x2028 || r.value == 0x2029)) {
        // U+2028 and U+2029 end lines in JavaScript; escaped, the text can be embedded there.
        sink.Put(p + start, i - start);
        sink.Put(r.value == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += r.size;
        start = i;
      } else {
        i += r.size;  // valid UTF-8 stands as it is
      }
    }
    i += PlainRun<kHtml>(p + i, n - i);
  }
  sink.Put(p + start, n - start);
  sink.Put('"');
}

// Writes s to the sink as AppendString does (json.h), its quotes included. The sink takes bytes
// through Put(const char*, size_t) and Put(char).
template <bool kHtml, class Sink>
[[gnu::always_inline]] inline void PutString(Sink& sink, std::string_view s, bool line_safe) {
  const size_t plain = PlainRun<kHtml>(s.data(), s.size());
  if (plain != s.size()) {
    PutEscaped<kHtml>(sink, s, plain, line_safe);
    return;
  }
  // As most texts are: nothing to escape.
  sink.Put('"');
  sink.Put(s.data(), s.size());
  sink.Put('"');
}

template <class Sink>
void PutString(Sink& sink, std::string_view s, bool html_safe, bool line_safe) {
  if (html_safe) {
    PutString<true>(sink, s, line_safe);
  } else {
    PutString<false>(sink, s, line_safe);
  }
}

}  // namespace quav::base::json::internal
