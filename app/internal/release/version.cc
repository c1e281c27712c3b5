/*
 * Splits version strings such as "v1.4.0-rc.1+build.7" and orders them. Parts yields the three
 * numbers and Pre the prerelease text; Newer compares the numbers first and turns to ComparePre
 * only when they are equal. Whatever follows "+" plays no part in any comparison.
 */
#include "app/internal/release/version.h"

#include <optional>

namespace quav::release {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer of at least 0 within 64 bits, digits only.
std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    int d = c - '0';
    // Tested before multiplying, so v never overflows: with v at 922337203685477580 a further 7
    // gives exactly INT64_MAX, and an 8 is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view BeforeFirst(std::string_view s, char c) {
  size_t at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

}  // namespace

VersionParts Parts(std::string_view version) {
  if (version.empty() || version[0] != 'v') return {};
  std::string_view rest = BeforeFirst(BeforeFirst(version.substr(1), '+'), '-');
  // At most four pieces: the fourth holds everything after the third dot.
  std::string_view pieces[4];
  int n = 0;
  while (n < 3) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    pieces[n++] = rest.substr(0, dot);
    rest = rest.substr(dot + 1);
  }
  pieces[n++] = rest;
  if (n < 3) return {};
  if (n == 4 && (pieces[3].empty() || Decimal(pieces[3]))) return {};
  auto major = Decimal(pieces[0]), minor = Decimal(pieces[1]), patch = Decimal(pieces[2]);
  if (!major || !minor || !patch) return {};
  return {*major, *minor, *patch, true};
}

bool Same(std::string_view a, std::string_view b) {
  return BeforeFirst(a, '+') == BeforeFirst(b, '+');
}

std::string Pre(std::string_view version) {
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  version = BeforeFirst(version, '+');
  size_t first = version.find('.');
  if (first == std::string_view::npos) return "";
  size_t second = version.find('.', first + 1);
  if (second == std::string_view::npos) return "";
  std::string_view third = version.substr(second + 1);
  // The prerelease starts after the first "-" or "." behind the patch number: "v1.4.0-rc.1" gives
  // "rc.1", "v1.4.0.rc1" gives "rc1".
  size_t mark = third.find_first_of("-.");
  if (mark == std::string_view::npos) return "";
  return std::string(third.substr(mark + 1));
}

bool Newer(std::string_view a, std::string_view b) {
  VersionParts x = Parts(a), y = Parts(b);
  if (x.major != y.major) return x.major > y.major;
  if (x.minor != y.minor) return x.minor > y.minor;
  if (x.patch != y.patch) return x.patch > y.patch;
  std::string pa = Pre(a), pb = Pre(b);
  if (!pa.empty() && !pb.empty()) return ComparePre(pa, pb) == 1;
  // With equal numbers a release is newer than its prerelease; two plain releases are not newer
  // than each other.
  return pa.empty() && !pb.empty();
}

// Compares run by run, digits as numbers and the rest as bytes. For "rc.10" and "rc.9" the runs
// "rc." match, then 10 beats 9, giving 1.
int ComparePre(std::string_view x, std::string_view y) {
  auto run = [](std::string_view s, bool digits) {
    size_t n = 0;
    while (n < s.size() && IsDigit(s[n]) == digits) ++n;
    return n;
  };
  while (!x.empty() && !y.empty()) {
    bool dx = IsDigit(x[0]), dy = IsDigit(y[0]);
    if (dx && dy) {
      size_t nx = run(x, true), ny = run(y, true);
      std::string_view rx = x.substr(0, nx), ry = y.substr(0, ny);
      while (!rx.empty() && rx[0] == '0') rx.remove_prefix(1);
      while (!ry.empty() && ry[0] == '0') ry.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, and equal lengths compare
      // correctly as text, so numbers of any length work without overflow.
      if (rx.size() != ry.size()) return rx.size() < ry.size() ? -1 : 1;
      if (int c = rx.compare(ry); c != 0) return c < 0 ? -1 : 1;
      x.remove_prefix(nx);
      y.remove_prefix(ny);
      continue;
    }
    // Where a number meets text, the number sorts first.
    if (dx) return -1;
    if (dy) return 1;
    size_t nx = run(x, false), ny = run(y, false);
    if (int c = x.substr(0, nx).compare(y.substr(0, ny)); c != 0) return c < 0 ? -1 : 1;
    x.remove_prefix(nx);
    y.remove_prefix(ny);
  }
  if (x.empty() && y.empty()) return 0;
  // One text is the beginning of the other, and the shorter sorts first: "rc" comes before "rc1".
  return x.empty() ? -1 : 1;
}

}  // namespace quav::release
