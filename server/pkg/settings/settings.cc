/*
 * Turns command-line flags, environment variables and a configuration tree into typed, checked
 * settings. Modules are built first: NewField applies the options to a Field, and Declare
 * validates the fields, spells their names and builds the module's key index. Resolve then gives
 * each field a slot, has Match refuse unknown names, and runs ResolveOne on the host-scoped fields
 * in declaration order. ResolveOne takes the first source that has the setting, sends it through
 * Parse or FromTree, then Validate. The partly filled Resolved is the Lookup handed to checks and
 * computed defaults, so the order of modules and fields matters to them.
 */
#include "server/pkg/settings/settings.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/number.h"
#include "base/quote.h"
#include "base/url.h"
#include "base/utf8.h"
#include "plydoc/value.h"

namespace quav::settings {
namespace {

constexpr base::Duration kDay = 24 * base::kHour;

// The reasons, shared by Parse, the tree reading and the bounds.
constexpr std::string_view kNotWhole = "must be a whole number";
constexpr std::string_view kNotBool = "must be true or false";
constexpr std::string_view kNotDuration = "must be a duration such as 30s, 5m, 2h or 30d";
constexpr std::string_view kNotSize = "must be a size such as 1048576, 64KiB or 1MiB";
constexpr std::string_view kNotList = "must be a list of strings";
constexpr std::string_view kNeedsUnit = "a duration needs its unit, such as \"30s\"";
constexpr std::string_view kNotAddress = "must be an http:// or https:// address";

// Shown in place of a secret setting's value.
constexpr std::string_view kSecretMask = "********";

// Throws the bare reason, with no setting name in it. RefuseValue, ResolveOne or Declare catches
// it and adds the name, so a reason should read well after a colon.
[[noreturn]] void Reason(std::string text) { throw base::Error(std::move(text)); }

[[noreturn]] void WrongType(const Field& f) {
  Reason(fmt::format("has the wrong type for a {}", f.Kind.text()));
}

// One letter and up to 31 more characters, so 32 at most. Capitals and hyphens are excluded, which
// lets Flag and Env change case and underscores without two different keys of one module becoming
// the same name.
const RE2& NamePattern() {
  static const RE2 re("^[a-z][a-z0-9_]{0,31}$");
  return re;
}

bool GoodName(std::string_view name) { return RE2::FullMatch(name, NamePattern()); }

// The byte order of two short names, spelled out for the reason SameName is.
bool NameBefore(std::string_view a, std::string_view b) {
  // Bytes are compared as unsigned, which is also how std::string's < orders them. Declare sorts
  // the index with that operator and Module::Field searches it with this function, so the two
  // orders must stay the same.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // With an equal common part the shorter name comes first: "port" is before "port_max".
  return a.size() < b.size();
}

// Reads a count with an optional unit, with spaces allowed around the number: "64 KiB" leaves "64"
// and a unit of 1024, giving 65536. Without a unit the number is taken as bytes.
int64_t ParseBytes(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  struct Unit {
    std::string_view name;
    int64_t size;
  };
  // "B" must stay last, since the other units end in it too. Tried first, it would cut "64KiB" to
  // "64Ki", which is not a number.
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
  // Dividing the limit avoids an overflow in the multiplication below. For GiB the largest count
  // is 8589934591; one more would be 2^63, which int64_t cannot hold.
  if (!n || *n < 0 || *n > std::numeric_limits<int64_t>::max() / unit)
    Reason(std::string(kNotSize));
  return *n * unit;
}

base::Duration ParseDurationText(std::string_view text) {
  std::optional<base::Duration> d = base::ParseDurationWithDays(base::TrimUnicodeSpace(text));
  if (!d) Reason(std::string(kNotDuration));
  return *d;
}

// Matches exact spellings only, without trimming or folding case: "True" is accepted, while "tRUE"
// and " true" are refused.
bool ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  Reason(std::string(kNotBool));
}

// Splits at commas, trims each item and drops the empty ones, so "a, b,,c" gives a, b and c, and a
// text of only commas and spaces gives an empty list. An item cannot itself contain a comma in
// this form.
std::vector<std::string> ParseList(std::string_view s) {
  std::vector<std::string> items;
  while (true) {
    size_t comma = s.find(',');
    // When there is no further comma, the count is npos and substr takes the rest of the text, so
    // the last item needs no special case.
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
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // fail the comparison.
  if (static_cast<unsigned char>(c) >= 0x80 || IsAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool GoodHostText(std::string_view h) {
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '%') {
      // An escape must be complete and stand for a byte outside ASCII, or be "%25".
      if (i + 2 >= h.size() || !IsHex(h[i + 1]) || !IsHex(h[i + 2])) return false;
      // Among checked hex digits, both cases of the letters sort above '8' in ASCII, so this tests
      // whether the byte is 0x80 or more. "%C3" passes, and "%41", an escaped "A", is refused.
      bool high = h[i + 1] >= '8';
      if (!high && h.substr(i, 3) != "%25") return false;
      // Skips the two hex digits; the loop's own increment passes the percent sign.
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
  return !url->host.empty() && GoodHostText(url->host);
}

// Day multiples of two days and more as "Nd", else the usual form with "m0s" and "h0m" dropped.
std::string ShortDuration(base::Duration d) {
  // Only whole days from two upward use the day form: 48h becomes "2d", while 24h and 36h stay in
  // hours.
  if (d >= 2 * kDay && d % kDay == base::Duration::zero()) {
    return fmt::format("{}d", d / kDay);
  }
  std::string s = base::FormatDuration(d);
  // The two steps build on each other: "24h0m0s" first loses "0s", and only then ends in "h0m" and
  // becomes "24h". Testing for the letter before the zero keeps "1m30s" and "1h10m" whole.
  if (s.ends_with("m0s")) s.resize(s.size() - 2);
  if (s.ends_with("h0m")) s.resize(s.size() - 2);
  return s;
}

// Picks the largest unit that divides the value exactly, so nothing is rounded and ParseBytes
// reads the result back to the same number. 65536 gives "64KiB", and 1536 stays "1536".
std::string FormatBytes(int64_t v) {
  struct Unit {
    std::string_view name;
    int64_t size;
  };
  static constexpr Unit kUnits[] = {
      {"GiB", int64_t{1} << 30}, {"MiB", int64_t{1} << 20}, {"KiB", 1024}};
  for (const Unit& u : kUnits) {
    // The size test keeps 0 from being written as "0GiB", since 0 is divisible by every unit.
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

// These three readers give zero or an empty text when the value holds another type, so Bounds can
// run on any SettingValue without throwing a variant error.
int64_t IntOf(const SettingValue& v) {
  const int64_t* i = std::get_if<int64_t>(&v);
  return i == nullptr ? 0 : *i;
}

base::Duration DurationOf(const SettingValue& v) {
  const base::Duration* d = std::get_if<base::Duration>(&v);
  return d == nullptr ? base::Duration::zero() : *d;
}

const std::string& TextOf(const SettingValue& v) {
  // Static because the function returns a reference, which must outlive the call when there is no
  // text to refer to.
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&v);
  return s == nullptr ? kEmpty : *s;
}

// Range, allowed values, address form and pattern; the check function is not run.
void Bounds(const Field& f, const SettingValue& v) {
  if (f.Kind == Kind::kInt || f.Kind == Kind::kBytes) {
    int64_t n = IntOf(v);
    // A limit holding any other type, such as the unset std::monostate, gives nullptr here and
    // means there is no limit on that side.
    const int64_t* lo = std::get_if<int64_t>(&f.Min);
    const int64_t* hi = std::get_if<int64_t>(&f.Max);
    // Format writes the limit in the field's own units, so a byte size's minimum of 65536 is
    // reported as 64KiB.
    if (lo != nullptr && n < *lo) Reason("must be at least " + Format(f, f.Min));
    if (hi != nullptr && n > *hi) Reason("must be at most " + Format(f, f.Max));
  } else if (f.Kind == Kind::kDuration) {
    base::Duration d = DurationOf(v);
    const base::Duration* lo = std::get_if<base::Duration>(&f.Min);
    const base::Duration* hi = std::get_if<base::Duration>(&f.Max);
    // A field with ZeroMeans accepts exactly zero below its minimum. With a minimum of 30s, 0s
    // passes and 10s is refused with a reason that also explains zero. Without ZeroMeans, zero is
    // refused like any other short duration.
    if (lo != nullptr && d < *lo) {
      if (f.ZeroMeans.En.empty()) Reason("must be at least " + ShortDuration(*lo));
      if (d != base::Duration::zero()) {
        Reason(fmt::format("must be at least {}, or 0s: {}", ShortDuration(*lo), f.ZeroMeans.En));
      }
    }
    if (hi != nullptr && d > *hi) Reason("must be at most " + ShortDuration(*hi));
  } else if (f.Kind == Kind::kURL) {
    const std::string& s = TextOf(v);
    // An empty address passes, so a URL setting can be left unset.
    if (!s.empty() && !HTTPAddress(s)) Reason(std::string(kNotAddress));
  } else if (f.Kind == Kind::kEnum) {
    const std::string& s = TextOf(v);
    // The comparison is exact, including case. With no options nothing is allowed, whatever the
    // value.
    bool allowed = false;
    for (const std::string& o : f.Options) allowed = allowed || o == s;
    if (!allowed) Reason("must be one of " + Join(f.Options, ", "));
  }
  // A partial match is enough, so a pattern that must cover the whole value needs its own ^ and $.
  // This applies to any kind, and a value that is not text is matched as an empty text.
  if (f.Pattern != nullptr && !RE2::PartialMatch(TextOf(v), *f.Pattern)) {
    Reason("must match " + f.Pattern->pattern());
  }
}

// A tree number that is a whole number: an integer, or a float without a fraction below 2^53.
std::optional<int64_t> Whole(const plydoc::Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    double f = v.as_float();
    // Below 2^53 a double holds whole numbers exactly, so the cast loses nothing: 3.0 gives 3 and
    // 3.5 gives none. NaN and the infinities fail the first comparison and never reach the cast.
    if (std::fabs(f) < 9007199254740992.0 && std::trunc(f) == f) return static_cast<int64_t>(f);
  }
  return std::nullopt;
}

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

// A tree value as compact JSON, in the form tables are written (keys in byte order, HTML-safe).
std::string TreeJSON(const plydoc::Value& v) {
  std::string out;
  base::json::Writer w(out);
  WriteTree(w, v);
  return out;
}

// The value a configuration tree gives for the field.
SettingValue FromTree(const Field& f, const plydoc::Value& v) {
  const Kind k = f.Kind;
  if (k == Kind::kInt || k == Kind::kBytes || k == Kind::kBool) {
    // Text in the tree follows the same rules as a flag, so a size may be given as "64KiB" as well
    // as 65536. Limits are not checked here; ResolveOne calls Validate on the result.
    if (v.is_string()) return Parse(f, v.as_string());
    if (k == Kind::kBool) {
      if (v.is_bool()) return v.as_bool();
    } else if (std::optional<int64_t> n = Whole(v)) {
      return *n;
    }
    WrongType(f);
  }
  if (k == Kind::kDuration) {
    if (v.is_string()) return Parse(f, v.as_string());
    // A bare whole number gets a reason of its own, because 30 does not say whether seconds or
    // minutes are meant.
    if (Whole(v)) Reason(std::string(kNeedsUnit));
    WrongType(f);
  }
  if (k == Kind::kList) {
    // Unlike a flag or variable, the tree must give a real array; a comma-separated text is
    // refused rather than split.
    if (v.is_string()) Reason(std::string(kNotList));
    if (!v.is_array()) WrongType(f);
    std::vector<std::string> items;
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
    // The field's decoder reads text, so an object is written out as JSON first. A string goes to
    // the decoder as it stands, and both forms therefore share one decoder.
    if (v.is_object()) return Parse(f, TreeJSON(v));
    if (v.is_string()) return Parse(f, v.as_string());
    WrongType(f);
  }
  Reason(fmt::format("has an unknown kind {}", base::Quote(f.Kind.text())));
}

std::string ReasonOf(const std::exception& e) { return e.what(); }

// The text of a value in a refusal: quoted, or the mask for a secret setting.
std::string Shown(const Field& f, std::string_view text) {
  return base::Quote(f.Secret ? kSecretMask : text);
}

// Builds the full refusal, with the setting's name, the value, its source and the reason. The
// value goes through Shown, which masks it for a secret setting.
[[noreturn]] void RefuseValue(const Field& f, std::string_view text, std::string_view from,
                              const std::exception& reason) {
  throw invalidf("{} {} from {}: {}", f.Name(), Shown(f, text), from, ReasonOf(reason));
}

// A value from text (a flag or a variable): parsed and validated, or refused.
SettingValue FromText(const Field& f, std::string_view text, std::string_view from,
                      const Lookup& lookup) {
  // Covers both steps, so a failure in parsing, in the limits or in the field's own check is
  // reported in the same form with the source named.
  try {
    SettingValue v = Parse(f, text);
    Validate(f, v, lookup);
    return v;
  } catch (const std::exception& e) {
    RefuseValue(f, text, from, e);
  }
}

// Mirrors what ResolveOne reads from flags: host-scoped fields that are not tables. The two
// conditions must change together, or an accepted flag would be ignored.
bool IsFlagOf(const std::vector<std::shared_ptr<const Module>>& modules, std::string_view flag) {
  for (const auto& m : modules) {
    for (const Field& f : m->Fields) {
      if (f.Scope == Scope::kHost && f.Kind != Kind::kTable && f.Flag() == flag) return true;
    }
  }
  return false;
}

// The configuration's value of each field, by its slot in Resolved (nullptr where there is
// none), once the names in the configuration and the flags that no module declares are refused:
// all of them before any value is read.
std::vector<const plydoc::Value*> Match(const std::vector<std::shared_ptr<const Module>>& modules,
                                        const std::map<std::string, size_t, std::less<>>& by_name,
                                        const std::vector<size_t>& first, size_t slots,
                                        const std::map<std::string, std::string>& flags,
                                        const plydoc::Value* tree) {
  std::vector<const plydoc::Value*> given(slots, nullptr);
  if (tree != nullptr && tree->is_object()) {
    for (const auto& [name, object] : tree->as_object()) {
      auto it = by_name.find(name);
      if (it == by_name.end()) {
        throw invalidf("the configuration names {}, which no module declares", base::Quote(name));
      }
      if (!object.is_object()) {
        throw invalidf("the configuration's {} must be an object of settings", base::Quote(name));
      }
      const Module& m = *modules[it->second];
      for (const auto& [key, value] : object.as_object()) {
        // Field returns a pointer into m.Fields, and the slot arithmetic below depends on that.
        const Field* f = m.Field(key);
        if (f == nullptr) {
          throw invalidf("the configuration names {}.{}, which {} does not declare", name, key,
                         name);
        }
        if (f->Scope != Scope::kHost) {
          throw invalidf("{} is the {}'s, set in quav, not in this machine's configuration",
                         f->Name(), f->Scope.text());
        }
        // The slot is the module's first slot plus the field's position. With modules of 3 and 2
        // fields, first is {0, 3}, and the second module's second field lands in slot 4. The
        // stored pointer refers into the tree, so the tree must stay unchanged while values are
        // resolved.
        given[first[it->second] + static_cast<size_t>(f - m.Fields.data())] = &value;
      }
    }
  }
  for (const auto& [flag, ignored] : flags) {
    if (!IsFlagOf(modules, flag)) throw invalidf("unknown flag --{}", flag);
  }
  return given;
}

std::string Hyphens(std::string s) {
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

// Finds a 0 standing alone as a number: "0 turns it off" and "0s" match, while "10" and "0.5" do
// not. Declare uses it on help texts.
const RE2& LoneZero() {
  static const RE2 re("(^|[^0-9.,])0([^0-9.,]|$)");
  return re;
}

}  // namespace

// --- Fields and declarations ---

std::string Field::Name() const { return Module + "." + Key; }

// Module "web_ui" with key "max_size" gives "web-ui-max-size"; a global field drops the module and
// gives "max-size".
std::string Field::Flag() const {
  if (Global) return Hyphens(Key);
  return Hyphens(Module) + "-" + Hyphens(Key);
}

std::string Field::Env() const {
  if (Global) return "QUAV_" + base::AsciiUpper(Key);
  return "QUAV_" + base::AsciiUpper(Module) + "_" + base::AsciiUpper(Key);
}

// Drops the five characters of "QUAV_" and puts the legacy prefix in their place, so Env must keep
// beginning with exactly that prefix.
std::string Field::LegacyEnv() const { return "QEL_" + Env().substr(5); }

std::shared_ptr<const re2::RE2> CompilePattern(std::string_view source) {
  // Quiet stops RE2 from logging the error itself; a bad pattern ends the program through Fatal
  // below with the source text in the message.
  auto re = std::make_shared<const RE2>(source, RE2::Quiet);
  if (!re->ok()) {
    base::Fatal(fmt::format("settings: bad pattern {}: {}", source, re->error()));
  }
  return re;
}

// Each option function returns a closure that NewField runs later. The closure copies its captured
// values into the field rather than moving them, so one Option can be applied to several fields.
Option Label(std::string en, std::string zh) {
  return [en = std::move(en), zh = std::move(zh)](Field& f) { f.Label = {en, zh}; };
}
Option Help(std::string en, std::string zh) {
  return [en = std::move(en), zh = std::move(zh)](Field& f) { f.Help = {en, zh}; };
}
Option ZeroMeans(std::string en, std::string zh) {
  return [en = std::move(en), zh = std::move(zh)](Field& f) { f.ZeroMeans = {en, zh}; };
}
Option Range(SettingValue min, SettingValue max) {
  return [min = std::move(min), max = std::move(max)](Field& f) {
    f.Min = min;
    f.Max = max;
  };
}
Option DefaultFrom(DefaultFromFunc fn) {
  return [fn = std::move(fn)](Field& f) { f.DefaultFrom = fn; };
}
Option Check(CheckFunc fn) {
  return [fn = std::move(fn)](Field& f) { f.check = fn; };
}
Option Restart() {
  return [](Field& f) { f.Restart = true; };
}
Option Advanced() {
  return [](Field& f) { f.Advanced = true; };
}
Option Global() {
  return [](Field& f) { f.Global = true; };
}
Option Folder() {
  return [](Field& f) { f.Folder = true; };
}

Field internal::NewField(std::string key, settings::Kind kind, SettingValue def,
                         std::vector<Option> opts) {
  Field f;
  f.Key = std::move(key);
  f.Kind = kind;
  f.Default = std::move(def);
  f.Scope = Scope::kHost;
  // Options run last and in order, so they can replace the values set above, and a later option
  // wins over an earlier one that sets the same member.
  for (const Option& opt : opts) opt(f);
  return f;
}

const Field* Module::Field(std::string_view key) const {
  // An empty index beside existing fields means Declare is still adding them, and the linear scan
  // below is used. A finished module without fields also comes this way and simply finds nothing.
  if (!index_.empty() || Fields.empty()) {
    auto it = std::lower_bound(
        index_.begin(), index_.end(), key,
        [&](size_t i, std::string_view k) { return NameBefore(Fields[i].Key, k); });
    // lower_bound gives the first key that is not before the wanted one, which may be a different
    // key, so equality still has to be tested.
    return it == index_.end() || !internal::SameName(Fields[*it].Key, key) ? nullptr : &Fields[*it];
  }
  for (const settings::Field& f : Fields) {  // a module being declared
    if (f.Key == key) return &f;
  }
  return nullptr;
}

// Checks mistakes in the declaration itself and stops the program on the first one, before any
// user input is read. The fields are copied, given their module's name and kept in the order
// given.
std::shared_ptr<const Module> Declare(std::string name, std::vector<Field> fields) {
  if (!GoodName(name)) base::Fatal("settings: bad module name " + name);
  auto m = std::make_shared<Module>();
  m->Name = name;
  m->Fields.reserve(fields.size());
  for (const Field& given : fields) {
    Field f = given;
    f.Module = name;
    // The duplicate check searches the fields added so far, which works because the index is still
    // empty and Field falls back to its scan.
    if (!GoodName(f.Key) || m->Field(f.Key) != nullptr) {
      base::Fatal("settings: bad or repeated key " + f.Name());
    }
    if (f.Label.En.empty()) base::Fatal("settings: " + f.Name() + " has no label");
    if (f.Kind == Kind::kDuration && !f.ZeroMeans.En.empty() &&
        (RE2::PartialMatch(f.Help.En, LoneZero()) || RE2::PartialMatch(f.Help.Zh, LoneZero()))) {
      base::Fatal("settings: " + f.Name() + "'s help says what 0 means; ZeroMeans says it");
    }
    // Runs even when DefaultFrom is set, a case the Bounds check below skips, so an enum's
    // built-in default must be one of its options regardless.
    if (f.Kind == Kind::kEnum) {
      const std::string* def = std::get_if<std::string>(&f.Default);
      bool allowed = false;
      for (const std::string& o : f.Options) allowed = allowed || (def != nullptr && o == *def);
      if (!allowed) base::Fatal("settings: " + f.Name() + "'s default is not one of its options");
    }
    // A computed default is not known yet, so ResolveOne validates it later. The field's own check
    // is not run here either, since it needs a Lookup.
    if (!f.DefaultFrom && f.Kind != Kind::kTable) {
      try {
        Bounds(f, f.Default);
      } catch (const std::exception& e) {
        base::Fatal("settings: " + f.Name() + "'s default: " + e.what());
      }
    }
    // Spelled once, after Module is set, because the names are built from it. The last one is the
    // setting's path in the configuration, such as "/web/port".
    f.names_ = Field::Names{f.Name(), f.Flag(), f.Env(), f.LegacyEnv(), "/" + name + "/" + f.Key};
    m->Fields.push_back(std::move(f));
  }
  // Sorts positions instead of the fields, so Fields keeps its declaration order for resolution
  // while lookups by key can use binary search.
  m->index_.resize(m->Fields.size());
  for (size_t i = 0; i < m->index_.size(); ++i) m->index_[i] = i;
  std::sort(m->index_.begin(), m->index_.end(),
            [&](size_t a, size_t b) { return m->Fields[a].Key < m->Fields[b].Key; });
  return m;
}

// --- Values ---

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
  // Kept exactly as given, with surrounding spaces, unlike numbers, sizes, durations and list
  // items, which are trimmed.
  if (k == Kind::kURL || k == Kind::kPath || k == Kind::kEnum || k == Kind::kString) {
    return std::string(text);
  }
  if (k == Kind::kTable) {
    if (!f.decode) Reason("has no decoder");
    return f.decode(text);
  }
  Reason(fmt::format("has an unknown kind {}", base::Quote(f.Kind.text())));
}

void Validate(const Field& f, const SettingValue& v, const Lookup& lookup) {
  // The limits come first, so a field's own check can rely on a value within its range and
  // options.
  Bounds(f, v);
  if (f.check) f.check(v, lookup);
}

std::string Format(const Field& f, const SettingValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "";
  // The form mostly follows the type the value holds. The kind matters only for integers, where
  // 65536 is "64KiB" for a size and "65536" for a plain number, and for tables.
  if (const auto* d = std::get_if<base::Duration>(&v)) return ShortDuration(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) return Join(*l, ",");
  if (const auto* i = std::get_if<int64_t>(&v)) {
    return f.Kind == Kind::kBytes ? FormatBytes(*i) : fmt::format("{}", *i);
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (f.Kind == Kind::kTable && f.encode) {
    try {
      return f.encode(v);
    } catch (const std::exception&) {
      // Falls through to the plain form.
    }
  }
  return "table";
}

std::string Value::Text() const { return Field == nullptr ? Format({}, V) : Format(*Field, V); }

// --- Resolution ---

std::vector<Value> Resolved::All() const {
  std::vector<Value> all;
  all.reserve(values_.size());
  for (const Value& v : values_) {
    // Slots of fields outside the host scope are never resolved and keep a null Field, so they are
    // left out. The copies point to fields owned by the modules.
    if (v.Field != nullptr) all.push_back(v);
  }
  return all;
}

const Value* Resolved::Slot(std::string_view module, std::string_view key) const {
  for (size_t i = 0; i < modules_.size(); ++i) {
    const Module& m = *modules_[i];
    if (m.Name != module) continue;
    const settings::Field* f = m.Field(key);
    if (f == nullptr) return nullptr;
    // The same arithmetic as in Match and Resolve: the module's first slot plus the field's
    // position in Fields.
    return &values_[first_[i] + static_cast<size_t>(f - m.Fields.data())];
  }
  return nullptr;
}

const Value* Resolved::Get(std::string_view module, std::string_view key) const {
  const Value* v = Slot(module, key);
  // A declared field that has no value yet also gives nullptr. A check or computed default sees
  // this when it asks for a setting resolved later than its own.
  return v == nullptr || v->Field == nullptr ? nullptr : v;
}

std::optional<std::string> Resolved::Env(std::string_view name) const {
  if (!env_) return std::nullopt;
  return env_(name);
}

std::string Resolved::Fact(std::string_view name) const {
  auto it = facts_.find(name);
  return it == facts_.end() ? "" : it->second;
}

// For settings the program itself relies on: a missing one is a programming error and ends the
// program, where Get would return nullptr.
const Value& Resolved::Must(const Module& module, std::string_view key) const {
  const Value* v = Get(module.Name, key);
  if (v == nullptr) {
    base::Fatal(fmt::format("settings: {}.{} was not declared or not resolved", module.Name, key));
  }
  return *v;
}

void Resolved::WrongGetter(const Value& v, std::string_view getter) {
  base::Fatal(fmt::format("settings: {} is a {} setting, which {} does not read", v.Field->Name(),
                          v.Field->Kind.text(), getter));
}

const std::string& Resolved::String(const Module& module, std::string_view key) const {
  const Value& v = Must(module, key);
  const Kind k = v.Field->Kind;
  const std::string* s = std::get_if<std::string>(&v.V);
  // Both the stored type and the kind must fit, as in the getters below. The returned reference
  // points into this Resolved and lasts no longer than it does.
  if (s == nullptr ||
      !(k == Kind::kString || k == Kind::kURL || k == Kind::kPath || k == Kind::kEnum)) {
    WrongGetter(v, "String");
  }
  return *s;
}

bool Resolved::Bool(const Module& module, std::string_view key) const {
  const Value& v = Must(module, key);
  const bool* b = std::get_if<bool>(&v.V);
  if (b == nullptr || v.Field->Kind != Kind::kBool) WrongGetter(v, "Bool");
  return *b;
}

int64_t Resolved::Int(const Module& module, std::string_view key) const {
  const Value& v = Must(module, key);
  const int64_t* i = std::get_if<int64_t>(&v.V);
  if (i == nullptr || !(v.Field->Kind == Kind::kInt || v.Field->Kind == Kind::kBytes)) {
    WrongGetter(v, "Int");
  }
  return *i;
}

const std::vector<std::string>& Resolved::List(const Module& module, std::string_view key) const {
  const Value& v = Must(module, key);
  const auto* l = std::get_if<std::vector<std::string>>(&v.V);
  if (l == nullptr || v.Field->Kind != Kind::kList) WrongGetter(v, "List");
  return *l;
}

base::Duration Resolved::Duration(const Module& module, std::string_view key) const {
  const Value& v = Must(module, key);
  const base::Duration* d = std::get_if<base::Duration>(&v.V);
  if (d == nullptr || v.Field->Kind != Kind::kDuration) WrongGetter(v, "Duration");
  return *d;
}

Refusal Refuse(const base::Sentinel& kind, std::string msg) {
  return Refusal(kind, std::move(msg));
}

namespace {

// The first source that has the setting decides; a bad value there is refused, never passed
// over for a later source. `given` is the configuration's value, if any.
Value ResolveOne(const Field& f, const std::map<std::string, std::string>& flags,
                 const EnvFunc& env, const plydoc::Value* given, const OriginFunc& origin,
                 const Lookup& lookup) {
  const Field::Names& names = f.DeclaredNames();
  // Tables have no flag or variable form; they come from the configuration or a default.
  if (f.Kind != Kind::kTable) {
    if (auto it = flags.find(names.flag); it != flags.end()) {
      std::string from = "--" + names.flag;
      return Value{&f, FromText(f, it->second, from, lookup), Source::kFlag, from};
    }
    if (env) {
      // LookupEnv's order, with the names spelled at declaration.
      for (const std::string* name : {&names.env, &names.legacy_env}) {
        if (std::optional<std::string> value = env(*name)) {
          return Value{&f, FromText(f, *value, *name, lookup), Source::kEnv, *name};
        }
      }
    }
  }
  if (given != nullptr) {
    std::string from = origin ? origin(names.pointer) : "configuration " + names.pointer;
    try {
      SettingValue v = FromTree(f, *given);
      Validate(f, v, lookup);
      return Value{&f, std::move(v), Source::kFile, std::move(from)};
    } catch (const std::exception& e) {
      // The offending tree value is written as JSON, so numbers, arrays and objects can be quoted
      // in the message too.
      RefuseValue(f, TreeJSON(*given), from, e);
    }
  }
  if (f.DefaultFrom) {
    try {
      // The function returns the value with a description of where it came from, and the value
      // passes the same validation as a user's.
      auto [v, from] = f.DefaultFrom(lookup);
      Validate(f, v, lookup);
      return Value{&f, std::move(v), Source::kDefault, std::move(from)};
    } catch (const std::exception& e) {
      throw invalidf("{}: its default could not be found: {}", f.Name(), ReasonOf(e));
    }
  }
  try {
    // Declare checked only the limits of this default. The field's own check can depend on other
    // settings, so it runs here with the lookup.
    Validate(f, f.Default, lookup);
  } catch (const std::exception& e) {
    throw invalidf("{}'s default: {}", f.Name(), ReasonOf(e));
  }
  return Value{&f, f.Default, Source::kDefault, "built-in default"};
}

}  // namespace

Resolved Resolve(const std::vector<std::shared_ptr<const Module>>& modules,
                 const std::map<std::string, std::string>& flags, EnvFunc env,
                 const plydoc::Value* tree, OriginFunc origin,
                 std::map<std::string, std::string> facts) {
  std::map<std::string, size_t, std::less<>> by_name;
  std::vector<size_t> first;
  size_t slots = 0;
  for (size_t i = 0; i < modules.size(); ++i) {
    // A second module of the same name would make configuration keys and lookups ambiguous, so it
    // is refused before any slot is assigned.
    if (!by_name.emplace(modules[i]->Name, i).second) {
      throw base::Error(fmt::format("settings: module {} declared twice", modules[i]->Name));
    }
    first.push_back(slots);
    slots += modules[i]->Fields.size();
  }
  std::vector<const plydoc::Value*> given = Match(modules, by_name, first, slots, flags, tree);

  Resolved r;
  // The environment and facts are put in place before the first field is resolved, because checks
  // and computed defaults read them through r. The env parameter is moved from here, so r.env_ is
  // used below.
  r.env_ = std::move(env);
  r.facts_.insert(facts.begin(), facts.end());
  // Sharing ownership of the modules keeps the Field pointers inside the values valid for as long
  // as this Resolved lives.
  r.modules_ = modules;
  r.first_ = std::move(first);
  // All slots are made at once, so a Value that a check reaches through Get does not move as later
  // fields are filled in.
  r.values_.resize(slots);
  for (size_t i = 0; i < modules.size(); ++i) {
    const Module& m = *modules[i];
    for (size_t j = 0; j < m.Fields.size(); ++j) {
      const Field& f = m.Fields[j];
      if (f.Scope != Scope::kHost) continue;
      const size_t slot = r.first_[i] + j;
      // Passing r as the lookup lets this field see the settings already resolved: earlier modules
      // and earlier fields of this one.
      r.values_[slot] = ResolveOne(f, flags, r.env_, given[slot], origin, r);
    }
  }
  return r;
}

// --- The program's environment ---

std::optional<std::string> OwnEnv(std::string_view name) {
  // Maps both prefixes to the current spelling: "QEL_HOME" gives "QUAV_HOME", and a name with
  // neither prefix gives nothing.
  if (name.starts_with("QUAV_")) return std::string(name);
  if (name.starts_with("QEL_")) return "QUAV_" + std::string(name.substr(4));
  return std::nullopt;
}

std::optional<EnvFound> LookupEnv(const EnvFunc& env, std::string_view name) {
  if (!env) return std::nullopt;
  // The result carries the name that was actually found, so a message can name the variable the
  // user set. Asking for "QUAV_HOME" falls back to "QEL_HOME"; other names are tried only as
  // given.
  if (std::optional<std::string> v = env(name)) return EnvFound{std::move(*v), std::string(name)};
  if (name.starts_with("QUAV_")) {
    std::string legacy = "QEL_" + std::string(name.substr(5));
    if (std::optional<std::string> v = env(legacy)) return EnvFound{std::move(*v), legacy};
  }
  return std::nullopt;
}

std::string ShellDefault(std::string_view goos, const EnvFunc& env) {
  // Treats an unset variable, an empty one and a missing env function alike, so each falls through
  // to the next choice.
  auto get = [&](std::string_view name) -> std::string {
    if (!env) return "";
    return env(name).value_or("");
  };
  if (goos == "windows") {
    std::string comspec = get("COMSPEC");
    // A view into comspec, trimmed of surrounding quotes without copying. If only quotes were
    // there, it ends empty and SystemRoot is tried next.
    std::string_view c = comspec;
    while (!c.empty() && c.front() == '"') c.remove_prefix(1);
    while (!c.empty() && c.back() == '"') c.remove_suffix(1);
    if (!c.empty()) return std::string(c);
    std::string root = get("SystemRoot");
    if (!root.empty()) {
      std::string_view r = root;
      while (!r.empty() && (r.back() == '\\' || r.back() == '/')) r.remove_suffix(1);
      // Trailing separators were removed above, so both "C:\Windows" and "C:\Windows\" give
      // "C:\Windows\System32\cmd.exe".
      return std::string(r) + "\\System32\\cmd.exe";
    }
    return "cmd.exe";
  }
  std::string shell = get("SHELL");
  return shell.empty() ? "/bin/sh" : shell;
}

bool WindowsAbs(std::string_view p) {
  // "C:\x" and "C:/x" count as absolute. "C:x" does not, because it is relative to the drive's
  // current directory, and neither does "\x", which lacks a drive.
  if (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  // A path starting with two backslashes, such as a network share, is absolute without a drive
  // letter.
  return p.starts_with("\\\\");
}

}  // namespace quav::settings
