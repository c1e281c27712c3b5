// The values of the kinds: parsed from text and from the configuration tree, bounded, formatted.

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/url.h"
#include "base/utf8.h"
#include "plydoc/value.h"
#include "server/pkg/settings/internal.h"
#include "server/pkg/settings/settings.h"

namespace quav::settings {
namespace {

// The unit for day multiples in ShortDuration, which needs it as an exact number of hours.
constexpr base::Duration kDay = 24 * base::kHour;

// The reasons, shared by Parse, the tree reading and the bounds.
constexpr std::string_view kNotWhole = "must be a whole number";
// These texts give only the reason and not the setting's name, so that one wording fits every
// field.
constexpr std::string_view kNotBool = "must be true or false";
constexpr std::string_view kNotDuration = "must be a duration such as 30s, 5m, 2h or 30d";
constexpr std::string_view kNotSize = "must be a size such as 1048576, 64KiB or 1MiB";
constexpr std::string_view kNotList = "must be a list of strings";
constexpr std::string_view kNeedsUnit = "a duration needs its unit, such as \"30s\"";
constexpr std::string_view kNotAddress = "must be an http:// or https:// address";

// Throws base::Error with the bare reason. Being noreturn, it lets value-returning functions such
// as ParseBool end with a call to it.
[[noreturn]] void Reason(std::string text) { throw base::Error(std::move(text)); }

[[noreturn]] void WrongType(const Field& f) {
  Reason(fmt::format("has the wrong type for a {}", f.Kind.text()));
}

// Reads a count of bytes with an optional unit, spaces allowed around the number: "64KiB" gives 64
// * 1024 = 65536, and "100" is taken as plain bytes. Units are matched in the exact case shown.
int64_t ParseBytes(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  struct Unit {
    std::string_view name;
    int64_t size;
  };
  // "B" must stay last: "64KiB" also ends in "B", and stripping only that would leave "64Ki",
  // which is no number.
  static constexpr Unit kUnits[] = {
      {"GiB", int64_t{1} << 30}, {"MiB", int64_t{1} << 20}, {"KiB", 1024}, {"B", 1}};
  int64_t unit = 1;
  for (const Unit& u : kUnits) {
    if (s.ends_with(u.name)) {
      s = base::TrimUnicodeSpace(s.substr(0, s.size() - u.name.size()));
      unit = u.size;
      break;
    }
  }
  std::optional<int64_t> n = base::ParseDecimal<int64_t>(s);
  // Dividing the maximum avoids an overflow in the product below. For GiB the limit is 8589934591,
  // so 8589934592GiB is refused.
  if (!n || *n < 0 || *n > std::numeric_limits<int64_t>::max() / unit)
    Reason(std::string(kNotSize));
  return *n * unit;
}

base::Duration ParseDurationText(std::string_view text) {
  std::optional<base::Duration> d = base::ParseDurationWithDays(base::TrimUnicodeSpace(text));
  if (!d) Reason(std::string(kNotDuration));
  return *d;
}

// Only these spellings count, and the text is not trimmed, so " true" or "yes" is refused.
bool ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  Reason(std::string(kNotBool));
}

// Splits at commas, trims each item and drops empty ones: "a, ,b," gives a and b, and an empty
// text gives an empty list. An item can therefore not contain a comma in this form.
std::vector<std::string> ParseList(std::string_view s) {
  std::vector<std::string> items;
  while (true) {
    size_t comma = s.find(',');
    // Without a comma left, the length is npos and substr takes the whole rest, which is the last
    // item.
    std::string_view item = base::TrimUnicodeSpace(s.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return items;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters an address's host may hold as they are (others, below 0x80, must not appear).
bool HostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool GoodHostText(std::string_view h) {
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '%') {
      // An escape must be complete and stand for a byte outside ASCII, or be "%25".
      if (i + 2 >= h.size() || !IsHex(h[i + 1]) || !IsHex(h[i + 2])) return false;
      // Comparing with '8' is enough because both digits are known to be hex and the letters sort
      // above the digits in ASCII. "%C3" is therefore high, while "%41" is not and is refused.
      bool high = h[i + 1] >= '8';
      if (!high && h.substr(i, 3) != "%25") return false;
      // Skips the two hex digits; the loop's own step passes the percent sign.
      i += 2;
      continue;
    }
    if (!HostChar(h[i])) return false;
  }
  return true;
}

// Whether the text is an address with the scheme http or https (any case) and a host.
bool HTTPAddress(std::string_view s) {
  std::optional<base::Url> url = base::TryParseUrl(s);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->has_authority) {
    return false;
  }
  // The authority may be present with no host in it, so the host is tested separately.
  return !url->host.empty() && GoodHostText(url->host);
}

// Day multiples of two days and more as "Nd", else the usual form with "m0s" and "h0m" dropped.
std::string ShortDuration(base::Duration d) {
  // One day stays in hours, as 24h; 48h becomes 2d, and 49h is no multiple of a day and keeps the
  // usual form.
  if (d >= 2 * kDay && d % kDay == base::Duration::zero()) {
    return fmt::format("{}d", d / kDay);
  }
  std::string s = base::FormatDuration(d);
  // The "m" is part of the test so that "10s" or a plain "0s" is not cut. This step must come
  // first: 2h0m0s becomes 2h0m, and only then does the next line see "h0m" and leave 2h.
  if (s.ends_with("m0s")) s.resize(s.size() - 2);
  if (s.ends_with("h0m")) s.resize(s.size() - 2);
  return s;
}

// Uses the largest unit that divides the value without a remainder, so nothing is rounded: 65536
// gives 64KiB, but 1536 stays 1536. Zero is below each unit and is written as 0.
std::string FormatBytes(int64_t v) {
  struct Unit {
    std::string_view name;
    int64_t size;
  };
  static constexpr Unit kUnits[] = {
      {"GiB", int64_t{1} << 30}, {"MiB", int64_t{1} << 20}, {"KiB", 1024}};
  for (const Unit& u : kUnits) {
    if (v >= u.size && v % u.size == 0) return fmt::format("{}{}", v / u.size, u.name);
  }
  return fmt::format("{}", v);
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// A value of another type, or none, counts as 0, so Bounds compares it as zero instead of failing.
int64_t IntOf(const SettingValue& v) {
  const int64_t* i = std::get_if<int64_t>(&v);
  return i == nullptr ? 0 : *i;
}

base::Duration DurationOf(const SettingValue& v) {
  const base::Duration* d = std::get_if<base::Duration>(&v);
  return d == nullptr ? base::Duration::zero() : *d;
}

// A tree number that is a whole number: an integer, or a float without a fraction below 2^53.
std::optional<int64_t> Whole(const plydoc::Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    double f = v.as_float();
    // Below 2^53 a double holds each whole number exactly, so the cast loses nothing. 30.0 gives
    // 30 and 1.5 gives nothing; NaN and the infinities fail the first comparison, which keeps them
    // from the cast.
    if (std::fabs(f) < 9007199254740992.0 && std::trunc(f) == f) return static_cast<int64_t>(f);
  }
  return std::nullopt;
}

// Writes the tree depth first, calling itself for items and members. Integers and floats take
// separate paths, so a large integer is not passed through a double.
void WriteTree(base::json::Writer& w, const plydoc::Value& v) {
  switch (v.kind()) {
    case plydoc::Kind::kNull:
      w.Null();
      return;
    case plydoc::Kind::kBool:
      w.Bool(v.as_bool());
      return;
    case plydoc::Kind::kInt:
      w.Int(v.as_int());
      return;
    case plydoc::Kind::kFloat:
      w.Double(v.as_float());
      return;
    case plydoc::Kind::kString:
      w.String(v.as_string());
      return;
    case plydoc::Kind::kArray:
      w.BeginArray();
      for (const plydoc::Value& item : v.as_array()) WriteTree(w, item);
      w.EndArray();
      return;
    case plydoc::Kind::kObject:
      w.BeginObject();
      for (const auto& [key, item] : v.as_object()) {
        w.Key(key);
        WriteTree(w, item);
      }
      w.EndObject();
      return;
  }
}

}  // namespace

const std::string& TextOf(const SettingValue& v) {
  // Static so that the returned reference stays valid when there is no string to refer to;
  // otherwise it lives only as long as the value passed in.
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&v);
  return s == nullptr ? kEmpty : *s;
}

namespace internal {

// Throws the reason for the first limit the value breaks and returns quietly otherwise. A Min or
// Max that does not hold the kind's own type sets no limit on that side.
void Bounds(const Field& f, const SettingValue& v) {
  if (f.Kind == Kind::kInt || f.Kind == Kind::kBytes) {
    int64_t n = IntOf(v);
    const int64_t* lo = std::get_if<int64_t>(&f.Min);
    const int64_t* hi = std::get_if<int64_t>(&f.Max);
    if (lo != nullptr && n < *lo) Reason("must be at least " + Format(f, f.Min));
    if (hi != nullptr && n > *hi) Reason("must be at most " + Format(f, f.Max));
  } else if (f.Kind == Kind::kDuration) {
    base::Duration d = DurationOf(v);
    const base::Duration* lo = std::get_if<base::Duration>(&f.Min);
    const base::Duration* hi = std::get_if<base::Duration>(&f.Max);
    if (lo != nullptr && d < *lo) {
      // With ZeroMeans set, zero is a special value allowed below the minimum. For a minimum of
      // 30s, 0s passes and 10s is refused with both choices named; without ZeroMeans, 0s is
      // refused like 10s.
      if (f.ZeroMeans.En.empty()) Reason("must be at least " + ShortDuration(*lo));
      if (d != base::Duration::zero()) {
        Reason(fmt::format("must be at least {}, or 0s: {}", ShortDuration(*lo), f.ZeroMeans.En));
      }
    }
    if (hi != nullptr && d > *hi) Reason("must be at most " + ShortDuration(*hi));
  } else if (f.Kind == Kind::kURL) {
    const std::string& s = TextOf(v);
    // An empty address passes and means that none is given.
    if (!s.empty() && !HTTPAddress(s)) Reason(std::string(kNotAddress));
  } else if (f.Kind == Kind::kEnum) {
    const std::string& s = TextOf(v);
    bool allowed = false;
    for (const std::string& o : f.Options) allowed = allowed || o == s;
    // An empty text gets no exception here: it passes only if it is among the options.
    if (!allowed) Reason("must be one of " + Join(f.Options, ", "));
  }
  // The pattern may match anywhere in the text, so it needs its own anchors to cover the whole. A
  // value that is not a string is matched as an empty text.
  if (f.Pattern != nullptr && !RE2::PartialMatch(TextOf(v), *f.Pattern)) {
    Reason("must match " + f.Pattern->pattern());
  }
}

std::string TreeJSON(const plydoc::Value& v) {
  std::string out;
  base::json::Writer w(out);
  WriteTree(w, v);
  return out;
}

// Turns a configuration value into a setting value without checking its bounds, which is left to
// Validate. Strings go through Parse for the kinds that have a text form of their own, so "64KiB"
// works in the tree as it does elsewhere.
SettingValue FromTree(const Field& f, const plydoc::Value& v) {
  const Kind k = f.Kind;
  if (k == Kind::kInt || k == Kind::kBytes || k == Kind::kBool) {
    if (v.is_string()) return Parse(f, v.as_string());
    if (k == Kind::kBool) {
      // Numbers are not taken for a bool: 1 has the wrong type here, though the string "1" is read
      // as true.
      if (v.is_bool()) return v.as_bool();
    } else if (std::optional<int64_t> n = Whole(v)) {
      return *n;
    }
    WrongType(f);
  }
  if (k == Kind::kDuration) {
    if (v.is_string()) return Parse(f, v.as_string());
    // A bare 30 gets a reason of its own, since the likely mistake is a missing unit; 1.5 or true
    // is just the wrong type.
    if (Whole(v)) Reason(std::string(kNeedsUnit));
    WrongType(f);
  }
  if (k == Kind::kList) {
    // A list is not split from a string here, unlike in Parse: "a,b" is refused and must be
    // written as an array.
    if (v.is_string()) Reason(std::string(kNotList));
    if (!v.is_array()) WrongType(f);
    std::vector<std::string> items;
    items.reserve(v.as_array().size());
    for (const plydoc::Value& item : v.as_array()) {
      if (!item.is_string()) Reason(std::string(kNotList));
      items.push_back(item.as_string());
    }
    return items;
  }
  if (k == Kind::kURL || k == Kind::kPath || k == Kind::kEnum || k == Kind::kString) {
    if (!v.is_string()) WrongType(f);
    return v.as_string();
  }
  if (k == Kind::kTable) {
    // An object is written back to JSON so that one decoder, with one set of refusals, serves both
    // forms.
    if (v.is_object()) return Parse(f, TreeJSON(v));
    if (v.is_string()) return Parse(f, v.as_string());
    WrongType(f);
  }
  Reason(fmt::format("has an unknown kind {}", base::Quote(f.Kind.text())));
}

}  // namespace internal

// Reads a text by the field's kind alone; limits, options and patterns are not looked at, so call
// Validate on the result. Addresses, paths, options and strings are kept untrimmed.
SettingValue Parse(const Field& f, std::string_view text) {
  const Kind k = f.Kind;
  if (k == Kind::kInt) {
    std::optional<int64_t> n = base::ParseDecimal<int64_t>(base::TrimUnicodeSpace(text));
    if (!n) Reason(std::string(kNotWhole));
    return *n;
  }
  if (k == Kind::kBytes) return ParseBytes(text);
  if (k == Kind::kDuration) return ParseDurationText(text);
  if (k == Kind::kBool) return ParseBool(text);
  if (k == Kind::kList) return ParseList(text);
  if (k == Kind::kURL || k == Kind::kPath || k == Kind::kEnum || k == Kind::kString) {
    return std::string(text);
  }
  if (k == Kind::kTable) {
    if (!f.decode) Reason("has no decoder");
    return f.decode(text);
  }
  Reason(fmt::format("has an unknown kind {}", base::Quote(f.Kind.text())));
}

// Bounds run first, so the field's own check sees only values that already passed them.
void Validate(const Field& f, const SettingValue& v, const Lookup& lookup) {
  internal::Bounds(f, v);
  if (f.check) f.check(v, lookup);
}

std::string Format(const Field& f, const SettingValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "";
  if (const auto* d = std::get_if<base::Duration>(&v)) return ShortDuration(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) return Join(*l, ",");
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // Only the kind tells bytes from a plain number, as both are held as int64_t: 1048576 gives
    // 1MiB for the one and 1048576 for the other.
    return f.Kind == Kind::kBytes ? FormatBytes(*i) : fmt::format("{}", *i);
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (f.Kind == Kind::kTable && (f.display || f.encode)) {
    try {
      // The display form wins over the encoding, so a table that hides parts of its records is not
      // shown in full. If either throws, the result is the bare word "table", and no error leaves
      // this function.
      return f.display ? f.display(v) : f.encode(v);
    } catch (const std::exception&) {
      // Falls through to the plain form.
    }
  }
  return "table";
}

// The quoted form of a raw text for messages. A secret field is masked without reading the text,
// and a table with a display form is parsed first so that its own masking applies.
std::string ShownText(const Field& f, std::string_view text) {
  static constexpr std::string_view kSecretMask = "********";
  if (f.Secret) return base::Quote(kSecretMask);
  if (f.Kind == Kind::kTable && f.display) {
    try {
      return base::Quote(f.display(Parse(f, text)));
    } catch (const std::exception&) {
      // A text that does not read may hold a secret anywhere in it.
      return base::Quote(kSecretMask);
    }
  }
  // Reached by fields with nothing to hide, including tables without a display form: the text is
  // quoted as given.
  return base::Quote(text);
}

// Without a field, a blank one stands in, so the value is formatted without its setting's own kind
// or display form.
std::string Value::Text() const { return Field == nullptr ? Format({}, V) : Format(*Field, V); }

}  // namespace quav::settings
