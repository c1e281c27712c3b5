// The declaration of settings: fields, their options, modules and the checks of Declare.

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/pkg/settings/internal.h"
#include "server/pkg/settings/settings.h"

namespace quav::settings {
namespace {

// One to 32 characters, starting with a lower-case letter. Module names and keys both keep to
// this, so turning "_" into "-" for a flag or upper-casing for a variable needs no escaping.
const RE2& NamePattern() {
  static const RE2 re("^[a-z][a-z0-9_]{0,31}$");
  return re;
}

bool GoodName(std::string_view name) { return RE2::FullMatch(name, NamePattern()); }

// The most fields a module has that Module::Field reads through rather than searches.
constexpr size_t kReadThrough = 16;

// Finds a 0 that is a number by itself, as in "0 means never", but not the zeros in "10" or "0.5".
const RE2& LoneZero() {
  static const RE2 re("(^|[^0-9.,])0([^0-9.,]|$)");
  return re;
}

}  // namespace

std::string Field::Name() const { return Module + "." + Key; }

// Quiet keeps RE2 from logging the error itself; it is reported once, through base::Fatal, with
// the pattern's source.
std::shared_ptr<const re2::RE2> CompilePattern(std::string_view source) {
  auto re = std::make_shared<const RE2>(source, RE2::Quiet);
  if (!re->ok()) {
    base::Fatal(fmt::format("settings: bad pattern {}: {}", source, re->error()));
  }
  return re;
}

// The option copies its texts into the field and keeps its own, because one option may be applied
// to many fields.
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
// Resolve calls fn when no flag, variable or configuration gives a value, and Default is then not
// used. Declare for that reason does not test Default against the bounds.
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
// Leaves the module out of the outside names: key log_level becomes --log-level and
// QUAV_LOG_LEVEL.
Option Global() {
  return [](Field& f) { f.Global = true; };
}
Option Folder() {
  return [](Field& f) { f.Folder = true; };
}

// Options run last and in order, so they can replace the host scope set here, and a later option
// overrides an earlier one.
Field internal::NewField(std::string key, settings::Kind kind, SettingValue def,
                         std::vector<Option> opts) {
  Field f;
  f.Key = std::move(key);
  f.Kind = kind;
  f.Default = std::move(def);
  f.Scope = Scope::kHost;
  for (const Option& opt : opts) opt(f);
  return f;
}

// The pointer returned points into Fields; Resolve subtracts the start of Fields from it to find
// the value's slot, so it must never point to a copy.
const Field* Module::Field(std::string_view key) const {
  // A small module is read through at once: its keys' sizes tell most of them apart, where a
  // search by halves compares texts at every step.
  if (Fields.size() <= kReadThrough) {
    for (const settings::Field& f : Fields) {
      if (internal::SameName(f.Key, key)) return &f;
    }
    return nullptr;
  }
  if (!index_.empty()) {
    // The search gives the first key not before the wanted one, which may be a later key, hence
    // the test for equality. NameBefore must order keys as the sort in Declare does.
    auto it = std::lower_bound(
        index_.begin(), index_.end(), key,
        [&](size_t i, std::string_view k) { return internal::NameBefore(Fields[i].Key, k); });
    return it == index_.end() || !internal::SameName(Fields[*it].Key, key) ? nullptr : &Fields[*it];
  }
  for (const settings::Field& f : Fields) {  // a module being declared
    if (f.Key == key) return &f;
  }
  return nullptr;
}

std::shared_ptr<const Module> Declare(std::string name, std::vector<Field> fields) {
  if (!GoodName(name)) base::Fatal("settings: bad module name " + name);
  auto m = std::make_shared<Module>();
  m->Name = name;
  m->Fields.reserve(fields.size());
  for (const Field& given : fields) {
    // The module is set on the copy before any check, so Name() gives the full name in the
    // messages.
    Field f = given;
    f.Module = name;
    // Only the fields already added are searched, so the second of two equal keys is the one
    // reported.
    if (!GoodName(f.Key) || m->Field(f.Key) != nullptr) {
      base::Fatal("settings: bad or repeated key " + f.Name());
    }
    if (f.Label.En.empty()) base::Fatal("settings: " + f.Name() + " has no label");
    if (f.Kind == Kind::kDuration && !f.ZeroMeans.En.empty() &&
        (RE2::PartialMatch(f.Help.En, LoneZero()) || RE2::PartialMatch(f.Help.Zh, LoneZero()))) {
      base::Fatal("settings: " + f.Name() + "'s help says what 0 means; ZeroMeans says it");
    }
    if (f.Kind == Kind::kEnum) {
      // A default that is not text leaves def null and matches no option. An empty default passes
      // only if the empty text is listed as an option.
      const std::string* def = std::get_if<std::string>(&f.Default);
      bool allowed = false;
      for (const std::string& o : f.Options) allowed = allowed || (def != nullptr && o == *def);
      if (!allowed) base::Fatal("settings: " + f.Name() + "'s default is not one of its options");
    }
    if (!f.DefaultFrom && f.Kind != Kind::kTable) {
      try {
        // Only the bounds are tested here; the field's check function runs when Resolve validates
        // the default.
        internal::Bounds(f, f.Default);
      } catch (const std::exception& e) {
        base::Fatal("settings: " + f.Name() + "'s default: " + e.what());
      }
    }
    // Spelled once so that resolving need not build them again. Field batch_items of module
    // secretary gets the flag secretary-batch-items, the variable QUAV_SECRETARY_BATCH_ITEMS and
    // the pointer /secretary/batch_items.
    f.names_ = Field::Names{f.Name(), f.Flag(), f.Env(), f.LegacyEnv(), "/" + name + "/" + f.Key};
    m->Fields.push_back(std::move(f));
  }
  m->index_.resize(m->Fields.size());
  for (size_t i = 0; i < m->index_.size(); ++i) m->index_[i] = i;
  // Sorts positions and not the fields, which keep their declared order. It has to wait until the
  // last field is in.
  std::sort(m->index_.begin(), m->index_.end(),
            [&](size_t a, size_t b) { return m->Fields[a].Key < m->Fields[b].Key; });
  return m;
}

}  // namespace quav::settings
