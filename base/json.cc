#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/float.h"
#include "base/json_scan.h"
#include "base/json_string.h"
#include "base/json_write.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace quav::base::json {

namespace internal {

namespace {

// Sets the high bit of each zero byte of x, and perhaps of bytes above the first (a borrow runs
// upwards only); the lower bits are of no meaning.
constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x8080808080808080;
inline uint64_t ZeroBytes(uint64_t x) { return (x - kOnes) & ~x; }

// The high bit of each byte of the eight in x (the first lowest) that is not plain, and perhaps
// of bytes above the first such. A byte's high bit is set for a byte below 0x20 (the subtraction
// borrows), from 0x80 up, and for a zero byte of x ^ '"' or x ^ '\\' (or of the html ones). A
// borrow starts only at a byte that is not plain: the lowest bit set is the first such byte.
template <bool kHtml>
inline uint64_t Stops(uint64_t x) {
  uint64_t stop =
      (x - kOnes * 0x20) | x | ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x ^ (kOnes * '\\'));
  if constexpr (kHtml) {
    stop |=
        ZeroBytes(x ^ (kOnes * '<')) | ZeroBytes(x ^ (kOnes * '>')) | ZeroBytes(x ^ (kOnes * '&'));
  }
  return stop & kHigh;
}

inline size_t FirstStop(uint64_t stop) { return static_cast<size_t>(std::countr_zero(stop)) / 8; }

}  // namespace

template <bool kHtml>
size_t PlainRunPortable(const char* p, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      size_t i = 0;
      uint64_t x;
      for (; i + 8 <= n; i += 8) {
        std::memcpy(&x, p + i, sizeof x);
        if (const uint64_t stop = Stops<kHtml>(x); stop != 0) return i + FirstStop(stop);
      }
      if (i == n) return n;
      // The last bytes, in the eight that end with them: those in it before i are plain.
      std::memcpy(&x, p + n - 8, sizeof x);
      const uint64_t stop = Stops<kHtml>(x);
      return stop == 0 ? n : n - 8 + FirstStop(stop);
    }
    if (n >= 4) {
      // The first four bytes and the last four, overlapping when n is below 8.
      uint32_t first, last;
      std::memcpy(&first, p, sizeof first);
      std::memcpy(&last, p + n - 4, sizeof last);
      const uint64_t stop = Stops<kHtml>(first | uint64_t{last} << 32);
      if (stop == 0) return n;
      const size_t at = FirstStop(stop);
      return at < 4 ? at : n - 8 + at;
    }
  }
  size_t i = 0;
  while (i < n && IsPlain<kHtml>(p[i])) ++i;
  return i;
}

template size_t PlainRunPortable<false>(const char* p, size_t n);
template size_t PlainRunPortable<true>(const char* p, size_t n);

}  // namespace internal

namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// The most that a string's decoded text allocates at first, and the room it makes at once (see
// MoreRoom).
constexpr size_t kStringReserve = 4096;
constexpr size_t kStringRoom = 1024;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[at..at+4) as a code unit, or -1 when they are not all there.
int HexQuad(std::string_view s, size_t at) {
  if (s.size() < at + 4) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int h = HexValue(s[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// The offending character as people read it in messages: the whole UTF-8 rune when one starts
// there, in single quotes with the escapes of %q.
std::string QuoteCharAt(std::string_view text, size_t at) {
  char c = text[at];
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  Rune r = DecodeRune(text.substr(at));
  std::string q = Quote(text.substr(at, r.size == 0 ? 1 : r.size));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// The length of the JSON number at the start of s, or 0 when s does not start with one.
size_t NumberLength(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i == n) return 0;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n || !IsDigit(s[i])) return 0;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !IsDigit(s[i])) return 0;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

// For a number that from_chars finds out of range: whether it is too large (rather than too
// small). The decimal exponent of its first significant digit tells; the text has one, since
// zero is never out of range.
bool TooLarge(std::string_view s) {
  if (s.front() == '-') s.remove_prefix(1);
  size_t dot = s.find('.');
  size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    bool neg = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size(); ++i) {
      exp = exp * 10 + (s[i] - '0');
      if (exp > 1'000'000'000) break;  // far beyond any double; the sign is all that matters
    }
    if (neg) exp = -exp;
  }
  size_t int_len = dot == std::string_view::npos || dot > mantissa.size() ? mantissa.size() : dot;
  size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  int64_t lead = first < int_len ? static_cast<int64_t>(int_len - first) - 1
                                 : -static_cast<int64_t>(first - int_len);
  return lead + exp > 0;
}

}  // namespace

SyntaxError::SyntaxError(std::string text, size_t offset)
    : Error(std::move(text)), offset_(offset) {}

Reader::Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

void Reader::Reset(std::string_view text) {
  text_ = text;
  pos_ = 0;
  stack_.Clear();
  done_ = false;
  str_.clear();
  is_key_ = false;
  number_ = {};
}

void Reader::Fail(std::string text, size_t at) const { throw SyntaxError(std::move(text), at); }

void Reader::FailChar(size_t at, std::string_view context) const {
  Fail(fmt::format("invalid character {} {}", QuoteCharAt(text_, at), context), at);
}

size_t Reader::SkipSpace(size_t p) const {
  while (p < text_.size() && IsSpace(text_[p])) ++p;
  return p;
}

Token Reader::Next() { return Scan(true, true); }

Token Reader::Peek() { return Scan(false, false); }

Token Reader::Scan(bool consume, bool keep_text) {
  const size_t n = text_.size();
  size_t p = SkipSpace(pos_);
  if (done_) {
    if (p < n) FailChar(p, "after top-level value");
    if (consume) pos_ = p;
    return Token::kEnd;
  }
  // Pass the separator in front of the token, then tell which kind of token may come.
  enum { kValue, kKey, kClose } expect = kValue;
  if (!stack_.Empty()) {
    if (p == n) Fail(std::string(kUnexpectedEnd), p);
    char c = text_[p];
    switch (stack_.Back()) {
      case Ctx::kObjectFirst:
        expect = c == '}' ? kClose : kKey;
        break;
      case Ctx::kObjectColon:
        if (c != ':') FailChar(p, "after object key");
        p = SkipSpace(p + 1);
        break;
      case Ctx::kObjectNext:
        if (c == '}') {
          expect = kClose;
        } else if (c == ',') {
          p = SkipSpace(p + 1);
          expect = kKey;
        } else {
          FailChar(p, "after object key:value pair");
        }
        break;
      case Ctx::kArrayFirst:
        if (c == ']') expect = kClose;
        break;
      case Ctx::kArrayNext:
        if (c == ']') {
          expect = kClose;
        } else if (c == ',') {
          p = SkipSpace(p + 1);
        } else {
          FailChar(p, "after array element");
        }
        break;
    }
  }
  if (p == n) Fail(std::string(kUnexpectedEnd), p);
  char c = text_[p];

  if (expect == kClose) {
    Token t = c == '}' ? Token::kEndObject : Token::kEndArray;
    if (consume) {
      pos_ = p + 1;
      is_key_ = false;
      stack_.Pop();
      if (stack_.Empty()) done_ = true;
    }
    return t;
  }

  if (expect == kKey) {
    if (c != '"') FailChar(p, "looking for beginning of object key string");
    if (consume) {
      pos_ = p;
      ReadString(keep_text);
      is_key_ = true;
      stack_.Back() = Ctx::kObjectColon;
    }
    return Token::kString;
  }

  Token t;
  switch (c) {
    case '{':
      t = Token::kBeginObject;
      break;
    case '[':
      t = Token::kBeginArray;
      break;
    case '"':
      t = Token::kString;
      break;
    case 't':
      t = Token::kTrue;
      break;
    case 'f':
      t = Token::kFalse;
      break;
    case 'n':
      t = Token::kNull;
      break;
    default:
      if (c != '-' && !IsDigit(c)) FailChar(p, "looking for beginning of value");
      t = Token::kNumber;
  }
  if (!consume) return t;

  pos_ = p;
  is_key_ = false;
  switch (t) {
    case Token::kBeginObject:
    case Token::kBeginArray:
      if (stack_.Size() >= static_cast<size_t>(max_depth_)) Fail("exceeded max depth", p);
      ++pos_;
      break;
    case Token::kString:
      ReadString(keep_text);
      break;
    case Token::kTrue:
      ReadLiteral("true");
      break;
    case Token::kFalse:
      ReadLiteral("false");
      break;
    case Token::kNull:
      ReadLiteral("null");
      break;
    default:
      ReadNumber();
  }
  // The value is taken: its container now waits for a separator or its end.
  if (!stack_.Empty()) {
    Ctx& top = stack_.Back();
    top = top == Ctx::kObjectColon ? Ctx::kObjectNext : Ctx::kArrayNext;
  }
  if (t == Token::kBeginObject || t == Token::kBeginArray) {
    stack_.Push(t == Token::kBeginObject ? Ctx::kObjectFirst : Ctx::kArrayFirst);
  } else if (stack_.Empty()) {
    done_ = true;
  }
  return t;
}

namespace {

// Where a string's text stops being a JSON string: a byte that may not stand there (context
// says why), or the end of the text (context null).
struct StringFault {
  size_t at = 0;
  const char* context = nullptr;
};

// Where a string's decoded text goes: the buffer's bytes, the place the next byte goes and the
// end of the room. Kept apart from the buffer, in locals, so that the writes cannot be taken to
// change the buffer itself.
struct Room {
  char* base;
  char* at;
  char* end;
};

// Makes room in buf for k bytes at r.at, keeping those before it. The room is made up to the
// buffer's capacity at once; what the buffer allocates at first is up to the rest of the text
// (`hint`, at most kStringReserve), and then twice its capacity, so that a long string with
// escapes is not reallocated step by step and a reader's later strings mostly fit. The bytes
// past r.at are written over rather than cleared first: a buffer read into again is cleared
// only where it grows.
[[gnu::noinline]] Room MoreRoom(std::string& buf, Room r, size_t k, size_t hint) {
  const auto used = static_cast<size_t>(r.at - r.base);
  const size_t want = used + k;
  if (want > buf.capacity()) {
    buf.resize(used);
    buf.reserve(std::max({want, 2 * buf.capacity(), std::min(hint, kStringReserve)}));
  }
  buf.resize(std::max(want, std::min(buf.capacity(), used + std::max(k, kStringRoom))));
  return {buf.data(), buf.data() + used, buf.data() + buf.size()};
}

// The UTF-8 form of c at `at`, as AppendRune writes it: where it ends.
char* PutRune(char* at, char32_t c) {
  std::string utf8;  // at most four bytes: no allocation
  AppendRune(utf8, c);
  std::memcpy(at, utf8.data(), utf8.size());
  return at + utf8.size();
}

#if defined(__SSE2__) && defined(__x86_64__)
#define QUAV_JSON_WIDE 1

// Whether the processor has AVX2, for the long runs of plain bytes in strings.
bool WideScan() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}

// The plain bytes of s from i on, 32 at a time while at least that many are left before `last`,
// each block copied to `at` (and on) before it is looked at: the offset of the first byte that
// is not plain in the block where one is, or of the first byte not looked at.
__attribute__((target("avx2"))) size_t CopyPlainWide(const char* s, size_t i, size_t last,
                                                     char* at) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  for (; last - i >= 32; i += 32, at += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
    // Compared as signed bytes, those from 0x80 up are below 0x20 too.
    const __m256i stop = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpgt_epi8(space, v));
    if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(stop)); mask != 0) {
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
  }
  return i;
}

// The same without the copy.
__attribute__((target("avx2"))) size_t PlainWide(const char* s, size_t i, size_t last) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  for (; last - i >= 32; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i stop = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpgt_epi8(space, v));
    if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(stop)); mask != 0) {
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
  }
  return i;
}
#endif

// What each escape of one character stands for: zero for 'u' and for the bytes that escape
// nothing.
constexpr auto kEscaped = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// A string's text from i on, the first byte that is not plain (the bytes from open to i stand
// as they are): decoded into buf (replaced) when kKeep. The offset just past its closing quote;
// 0 with *fault set when the text there is no JSON string.
//
// The text is read once, in blocks of sixteen bytes, each copied as it stands before its first
// byte that is not plain is looked at: a block with nothing to look at costs a load, a store and
// a comparison. The room is made for a stretch of the text at once (kStretch bytes, and a block
// more), since the text decoded is no longer than the text read but where an invalid byte
// becomes U+FFFD; so no block looks at the room.
template <bool kKeep>
[[gnu::noinline]] size_t DecodeString(std::string_view text, size_t open, size_t i,
                                      std::string& buf, StringFault* fault) {
  constexpr size_t kStretch = 4096;
  constexpr size_t kSlack = 32;
  const char* s = text.data();
  const size_t n = text.size();
  const size_t hint = std::min(n - open, kStringReserve);
  Room r{buf.data(), buf.data(), buf.data() + buf.size()};
  if constexpr (kKeep) {
    const size_t k = i - open;
    if (static_cast<size_t>(r.end - r.at) < k) r = MoreRoom(buf, r, k, hint);
    std::memcpy(r.at, s + open, k);
    r.at += k;
  }
  for (;;) {
    // A stretch of the text, and the room for it.
    const size_t stretch = std::min(n - i, kStretch);
    const size_t last = i + stretch;
    if constexpr (kKeep) {
      if (static_cast<size_t>(r.end - r.at) < stretch + kSlack) {
        r = MoreRoom(buf, r, stretch + kSlack, hint);
      }
    }
    for (;;) {
      // The plain bytes from i on, copied; i then at the first byte that is not plain.
#if defined(__SSE2__)
      if (last - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        if constexpr (kKeep) _mm_storeu_si128(reinterpret_cast<__m128i*>(r.at), v);
        const unsigned mask = internal::StopMask<false>(v);
        if (mask == 0) {
          i += 16;
          if constexpr (kKeep) r.at += 16;
#if defined(QUAV_JSON_WIDE)
          // A run longer than a block goes on in wider ones.
          if (last - i >= 32 && WideScan()) {
            const size_t from = i;
            i = kKeep ? CopyPlainWide(s, i, last, r.at) : PlainWide(s, i, last);
            if constexpr (kKeep) r.at += i - from;
          }
#endif
          continue;
        }
        const auto k = static_cast<size_t>(std::countr_zero(mask));
        i += k;
        if constexpr (kKeep) r.at += k;
      } else
#endif
      {
        if (last != n) break;  // the stretch is read: room for the next
        const size_t k = internal::PlainRun(s + i, n - i);
        if constexpr (kKeep) {
          internal::CopyRun(r.at, s + i, k);
          r.at += k;
        }
        i += k;
        if (i == n) {
          *fault = {n, nullptr};
          return 0;
        }
      }
      auto b = static_cast<unsigned char>(s[i]);
      if (b == '"') {
        if constexpr (kKeep) buf.resize(static_cast<size_t>(r.at - r.base));
        return i + 1;
      }
      if (b < 0x20) {
        *fault = {i, "in string literal"};
        return 0;
      }
      if (b >= 0x80) {
        Rune rune = DecodeRune(text.substr(i));
        if (rune.value == kRuneError && rune.size == 1) {
          if constexpr (kKeep) r.at = PutRune(r.at, kRuneError);
          ++i;
          // Three bytes for one: the room is made again.
          break;
        }
        // Valid UTF-8 stands as it is.
        if constexpr (kKeep) {
          std::memcpy(r.at, s + i, rune.size);
          r.at += rune.size;
        }
        i += rune.size;
        continue;
      }
      // A backslash escape.
      if (++i == n) {
        *fault = {n, nullptr};
        return 0;
      }
      if (const char plain = kEscaped[static_cast<unsigned char>(s[i])]; plain != 0) {
        if constexpr (kKeep) *r.at++ = plain;
        ++i;
        continue;
      }
      switch (s[i]) {
        case 'u': {
          char32_t unit = 0;
          for (size_t k = i + 1; k < i + 5; ++k) {
            if (k == n) {
              *fault = {n, nullptr};
              return 0;
            }
            int h = HexValue(s[k]);
            if (h < 0) {
              *fault = {k, "in \\u hexadecimal character escape"};
              return 0;
            }
            unit = unit << 4 | static_cast<char32_t>(h);
          }
          i += 5;
          if (unit >= 0xD800 && unit < 0xE000) {
            // Only a high surrogate followed at once by a low one's escape makes a pair;
            // anything else is a lone surrogate, and the escape after it is read on its own.
            int low = -1;
            if (unit < 0xDC00 && i + 1 < n && s[i] == '\\' && s[i + 1] == 'u') {
              low = HexQuad(text, i + 2);
            }
            if (low >= 0xDC00 && low < 0xE000) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
              i += 6;
            } else {
              unit = kRuneError;
            }
          }
          // At most three bytes for the six read, four for twelve.
          if constexpr (kKeep) r.at = PutRune(r.at, unit);
          continue;
        }
        default:
          *fault = {i, "in string escape code"};
          return 0;
      }
    }
  }
}

// Reads the string whose opening quote is text[quote]: its decoded text into *out (replaced)
// when out is set, and the offset just past its closing quote; 0 with *fault set when the text
// there is no JSON string. Shared by the reader and ReadStringAt, so that both give one text.
[[gnu::always_inline]] inline size_t ScanString(std::string_view text, size_t quote,
                                                std::string* out, StringFault* fault) {
  const char* s = text.data();
  const size_t n = text.size();
  const size_t open = quote + 1;  // past the opening quote
  size_t i = open + internal::PlainRun(s + open, n - open);
  if (i < n && s[i] == '"') {
    // Plain bytes only, as most strings are: the text as it stands. The buffer's first
    // allocation takes room for more, as MoreRoom's does.
    if (out != nullptr) {
      const size_t len = i - open;
      if (len > out->capacity()) out->reserve(std::max(len, std::min(n - open, kStringReserve)));
      // Emptied and appended to, which fits in the room it has: the plain copy, where assign
      // would first ask whether the bytes lie in the string itself.
      out->clear();
      out->append(s + open, len);
    }
    return i + 1;
  }
  if (out != nullptr) return DecodeString<true>(text, open, i, *out, fault);
  std::string none;
  return DecodeString<false>(text, open, i, none, fault);
}

}  // namespace

void Reader::ReadString(bool keep_text) {
  StringFault fault;
  const size_t end = ScanString(text_, pos_, keep_text ? &str_ : nullptr, &fault);
  if (end == 0) {
    if (fault.context == nullptr) Fail(std::string(kUnexpectedEnd), fault.at);
    FailChar(fault.at, fault.context);
  }
  pos_ = end;
}

size_t ReadStringAt(std::string_view text, size_t quote, std::string& out) {
  if (quote >= text.size() || text[quote] != '"') return 0;
  StringFault fault;
  return ScanString(text, quote, &out, &fault);
}

void Reader::ReadNumber() {
  const size_t n = text_.size();
  size_t i = pos_;
  auto need = [&] {
    if (i == n) Fail(std::string(kUnexpectedEnd), n);
  };
  if (text_[i] == '-') ++i;
  need();
  if (text_[i] == '0') {
    ++i;
  } else if (text_[i] >= '1' && text_[i] <= '9') {
    while (i < n && IsDigit(text_[i])) ++i;
  } else {
    FailChar(i, "in numeric literal");
  }
  if (i < n && text_[i] == '.') {
    ++i;
    need();
    if (!IsDigit(text_[i])) FailChar(i, "after decimal point in numeric literal");
    while (i < n && IsDigit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    need();
    if (text_[i] == '+' || text_[i] == '-') ++i;
    need();
    if (!IsDigit(text_[i])) FailChar(i, "in exponent of numeric literal");
    while (i < n && IsDigit(text_[i])) ++i;
  }
  number_ = text_.substr(pos_, i - pos_);
  pos_ = i;
}

void Reader::ReadLiteral(std::string_view word) {
  const size_t n = text_.size();
  for (size_t k = 1; k < word.size(); ++k) {
    size_t at = pos_ + k;
    if (at == n) Fail(std::string(kUnexpectedEnd), n);
    if (text_[at] != word[k]) {
      FailChar(at, fmt::format("in literal {} (expecting '{}')", word, word[k]));
    }
  }
  pos_ += word.size();
}

void Reader::SkipValue() {
  Token t = Peek();
  if (t == Token::kEnd || t == Token::kEndObject || t == Token::kEndArray) return;
  int depth = 0;
  do {
    t = Scan(true, false);
    if (t == Token::kBeginObject || t == Token::kBeginArray) {
      ++depth;
    } else if (t == Token::kEndObject || t == Token::kEndArray) {
      --depth;
    }
  } while (depth > 0);
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  // Up to 18 digits without a leading zero: within int64 whatever they are, read at once.
  const size_t sign = !text.empty() && text.front() == '-' ? 1 : 0;
  const size_t digits = text.size() - sign;
  if (digits >= 1 && digits <= 18 && (digits == 1 || text[sign] != '0')) {
    int64_t v = 0;
    size_t k = sign;
    for (; k < text.size() && IsDigit(text[k]); ++k) v = v * 10 + (text[k] - '0');
    if (k == text.size()) return sign != 0 ? -v : v;
  }
  size_t len = NumberLength(text);
  if (len == 0 || len != text.size()) return std::nullopt;
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view text) {
  size_t len = NumberLength(text);
  if (len == 0 || len != text.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (TooLarge(text)) return std::nullopt;
    return text.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

namespace {

struct StringSink {
  std::string& out;
  void Put(const char* p, size_t n) { out.append(p, n); }
  void Put(char c) { out.push_back(c); }
};

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html_safe, bool line_safe) {
  StringSink sink{out};
  internal::PutString(sink, s, html_safe, line_safe);
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::Key(std::string_view k) {
  BeforeValue();
  AppendString(out_, k, html_safe_, line_safe_);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, html_safe_, line_safe_);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Double(double v) {
  if (std::isnan(v)) throw Error("json: unsupported value: NaN");
  if (std::isinf(v))
    throw Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  BeforeValue();
  out_.append(FormatFloatJSON(v));
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

void Writer::NumberText(std::string_view lexeme) {
  BeforeValue();
  out_.append(lexeme);
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

}  // namespace quav::base::json
