// The choice of a parser by format, number reading, and what the three parsers share
// (parse_internal.h); each parser has a file of its own.

#include "plydoc/parse.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/quote.h"
#include "base/utf8.h"
#include "plydoc/error.h"
#include "plydoc/parse_internal.h"

namespace plydoc {

namespace internal {

void tooDeep(std::string_view path) {
  throw errorf(E_PARSE, "{}: nesting deeper than {} levels", path, kMaxDepth);
}

void tooDeep(std::string_view path, int line) {
  throw errorf(E_PARSE, "{}:{}: nesting deeper than {} levels", path, line, kMaxDepth);
}

// Builds the exception pointer without throwing, for use where a caught reader exception would
// otherwise be passed as the cause.
std::exception_ptr causeOf(std::string text) {
  return std::make_exception_ptr(quav::base::Error(std::move(text)));
}

// Leading zeros are accepted, so "007" is 7 and "+5" is 5. A lone sign, a blank or a value beyond
// int64 gives nothing.
std::optional<int64_t> parseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  // Parse the magnitude unsigned so that the one negative value without a positive twin fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // A magnitude of 9223372036854775808 is valid only after a minus. It is answered as the
    // minimum directly, because that magnitude has no positive int64 to negate.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A prefix must be cut off by the caller: in base 16 "1f" gives 31, but "0x1f" stops at the x and
// gives nothing.
std::optional<int64_t> parseBaseDigits(std::string_view digits, int base) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

namespace {

// Whether a float text that left the double's range did so upwards: the power of ten of its
// first significant digit, plus its exponent, is positive.
bool overflowsUp(std::string_view text) {
  // Counts the integer digits from the first nonzero one, or, below 1, minus the zeros between the
  // point and that digit: "123" gives 3, "0.5" gives 0, "0.001" gives -2.
  int64_t lead = 0;
  bool seen_point = false;
  bool significant = false;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      seen_point = true;
    } else if (isDigit(c)) {
      if (!significant && c != '0') significant = true;
      if (significant && !seen_point) ++lead;
      if (!significant && seen_point) --lead;
    }
  }
  int64_t exp = 0;
  bool negative_exp = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exp = text[i++] == '-';
    for (; i < text.size() && isDigit(text[i]); ++i) {
      // Digits past this bound are read but not added, so exp stays below 10^10 and cannot
      // overflow however long the exponent is.
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
  }
  return lead + (negative_exp ? -exp : exp) > 0;
}

}  // namespace

// An infinity is a possible answer, so a caller that needs a finite number must check for it, as
// numberFromString does.
std::optional<double> parseFloatOrInf(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // A second sign is no number, though the reader below would take "-" after our "+".
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double v = 0;
  // The sign is taken off beforehand because from_chars accepts no plus.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return std::nullopt;
  // from_chars reports overflow and underflow alike and leaves v unset, so the text decides:
  // "1e400" gives 1 + 400 > 0 and becomes infinity, "1e-400" gives 1 - 400 and becomes 0.
  if (ec == std::errc::result_out_of_range) {
    v = overflowsUp(body) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Negating last keeps the sign of a zero: "-0.0" gives -0.0.
  return negative ? -v : v;
}

}  // namespace internal

using internal::parseDecimalInt;
using internal::parseFloatOrInf;
using quav::base::Quote;

// Scans back to the last dot of the last path component, so "a.json/readme" has no format and
// "x.yaml.toml" is "toml". The answers are views of literals and do not depend on the path's
// lifetime.
std::optional<std::string_view> formatOf(std::string_view path) {
  size_t i = path.size();
  while (i > 0) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return std::nullopt;
    if (c == '.') break;
    --i;
  }
  if (i == 0) return std::nullopt;
  // i stands one past the dot: for "a/b.json" it is 4, and substr(3) is ".json".
  std::string_view ext = path.substr(i - 1);
  if (ext == ".json") return "json";
  if (ext == ".yaml" || ext == ".yml") return "yaml";
  if (ext == ".toml") return "toml";
  if (ext == ".env") return "env";
  return std::nullopt;
}

void checkUTF8(std::string_view path, std::string_view bytes) {
  if (!quav::base::ValidUTF8(bytes)) {
    throw errorf(E_PARSE, "{}: content is not valid UTF-8", path);
  }
}

// The integer reading is tried first, so "1" stays an integer while "1.0" and "1e3" become floats.
// An integer too large for int64, such as "9223372036854775808", falls through and is read as a
// float.
Value numberFromString(std::string_view text) {
  if (auto n = parseDecimalInt(text)) return Value(*n);
  auto f = parseFloatOrInf(text);
  if (!f) throw quav::base::Error(fmt::format("invalid number syntax {}", Quote(text)));
  if (!std::isfinite(*f)) throw quav::base::Error("out of IEEE-754 double range");
  return Value(*f);
}

Value parseByFormat(std::string_view format, std::string_view path, std::string_view bytes) {
  if (format == "json") return parseJSON(path, bytes);
  if (format == "yaml") return parseYAML(path, bytes);
  if (format == "toml") return parseTOML(path, bytes);
  // "env" ends here as well: formatOf names it, but no document parser is chosen for it.
  throw errorf(E_INCLUDE, "unsupported file extension: {}", Quote(path));
}

}  // namespace plydoc
