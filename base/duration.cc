/*
 * Turns nanosecond counts into text and back, working on an unsigned magnitude with the sign kept
 * apart. Formatting fills a buffer from its end towards the front, so units and fractions are
 * written before the integer parts to their left. Parsing takes terms off the front of a shrinking
 * string_view, scales them to nanoseconds and adds them up. The day form reads its count itself
 * and leaves the rest to the ordinary parser.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace quav::base {
namespace {

// Writes v / 10^prec's fraction ("." and digits, trailing zeros dropped) before `w` in buf and
// answers the integer part.
uint64_t FormatFrac(char* buf, int& w, uint64_t v, int prec) {
  // Digits come lowest first, so zeros are skipped until one is non-zero and kept from then on.
  // With v = 1050 and prec = 3 this writes ".05" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The magnitude of the lowest int64_t, one more than the highest, so that "-9223372036854775808ns"
// can be read.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Consumes leading digits; nothing when the number goes beyond 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying: past this line x is at most 922337203685477580, so x * 10 + 9
    // still fits 64 bits.
    if (x > kTwo63 / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits of a fraction; past what 63 bits hold, later digits only add nothing.
uint64_t LeadingFraction(std::string_view& s, double& scale) {
  uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The scan goes on after overflow so that the unit, not a leftover digit, comes next; x and
    // scale stop growing together, which keeps their ratio.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

std::optional<uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Unsigned negation is defined for the lowest value too and gives 2^63, where -n would overflow.
  if (neg) u = 0 - u;

  if (u < 1000 * 1000 * 1000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8 is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFrac(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 90500000000 writes ".5" and leaves u = 90, then 30 seconds and u = 1, giving "1m30.5s".
    u = FormatFrac(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::optional<Duration> ParseDuration(std::string_view s) {
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    size_t before = s.size();
    std::optional<uint64_t> v = LeadingInt(s);
    if (!v) return std::nullopt;
    // The value 0 can't tell "0.5s" from ".5s"; the change in length can.
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      f = LeadingFraction(s, scale);
      post = at != s.size();
    }
    if (!pre && !post) return std::nullopt;

    // The unit runs to the next digit or point, so "1h-1m" asks for the unit "h-" and is refused.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;
    std::optional<uint64_t> unit = UnitOf(s.substr(0, i));
    s.remove_prefix(i);
    if (!unit) return std::nullopt;

    // Dividing the limit avoids overflow in the product: for hours the quotient is 2562047, so
    // "2562048h" stops here.
    if (*v > kTwo63 / *unit) return std::nullopt;
    *v *= *unit;
    // For "1.5h", f = 5 and scale = 10, so 5 * 3.6e11 adds 30 minutes.
    if (f > 0) {
      // A double is exact enough here: the fraction adds less than one hour.
      *v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (*v > kTwo63) return std::nullopt;
    }
    d += *v;
    if (d > kTwo63) return std::nullopt;
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kTwo63 - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(d));
}

std::optional<Duration> ParseDurationWithDays(std::string_view text) {
  size_t at = text.find('d');
  if (at == std::string_view::npos || at == 0) return ParseDuration(text);
  std::string_view count = text.substr(0, at);
  int64_t days = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return std::nullopt;
    days = days * 10 + (c - '0');
    // Tested at each digit, so a long count can't overflow days; 100000 days is 8.64e18 ns, within
    // int64_t.
    if (days > 100000) return std::nullopt;
  }
  int64_t total = days * 24 * kHour.count();
  std::string_view rest = text.substr(at + 1);
  // ParseDuration refuses empty text, so a bare "30d" is answered here.
  if (rest.empty()) return Duration(total);
  std::optional<Duration> more = ParseDuration(rest);
  if (!more) return std::nullopt;
  // total is never negative, so only a positive rest can leave the range.
  if (more->count() > std::numeric_limits<int64_t>::max() - total) return std::nullopt;
  return Duration(total + more->count());
}

}  // namespace quav::base
