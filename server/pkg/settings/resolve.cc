// The resolution of settings: the names a setting has outside (flag, variables), the sources in
// their order with where each value came from, the resolved values' readers, and the program's
// environment.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/quote.h"
#include "plydoc/value.h"
#include "server/pkg/settings/internal.h"
#include "server/pkg/settings/settings.h"

namespace quav::settings {
namespace {

std::string ReasonOf(const std::exception& e) { return e.what(); }

[[noreturn]] void RefuseValue(const Field& f, std::string_view text, std::string_view from,
                              const std::exception& reason) {
  throw invalidf("{} {} from {}: {}", f.Name(), ShownText(f, text), from, ReasonOf(reason));
}

// A value from text (a flag or a variable): parsed and validated, or refused.
SettingValue FromText(const Field& f, std::string_view text, std::string_view from,
                      const Lookup& lookup) {
  try {
    SettingValue v = Parse(f, text);
    Validate(f, v, lookup);
    return v;
  } catch (const std::exception& e) {
    RefuseValue(f, text, from, e);
  }
}

bool IsFlagOf(const std::vector<std::shared_ptr<const Module>>& modules, std::string_view flag) {
  for (const auto& m : modules) {
    for (const Field& f : m->Fields) {
      if (f.Scope == Scope::kHost && f.Kind != Kind::kTable && f.Flag() == flag) return true;
    }
  }
  return false;
}

// The modules' positions by name, in byte order of the names: one block, searched by halves.
using ModuleIndex = std::vector<std::pair<std::string_view, size_t>>;

// The position of the named module, or nullptr.
const size_t* FindModule(const ModuleIndex& by_name, std::string_view name) {
  auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it == by_name.end() || it->first != name ? nullptr : &it->second;
}

// The configuration's value of each field, by its slot in Resolved (nullptr where there is
// none), once the names in the configuration and the flags that no module declares are refused:
// all of them before any value is read.
std::vector<const plydoc::Value*> Match(const std::vector<std::shared_ptr<const Module>>& modules,
                                        const ModuleIndex& by_name,
                                        const std::vector<size_t>& first, size_t slots,
                                        const std::map<std::string, std::string>& flags,
                                        const plydoc::Value* tree) {
  std::vector<const plydoc::Value*> given(slots, nullptr);
  if (tree != nullptr && tree->is_object()) {
    for (const auto& [name, object] : tree->as_object()) {
      const size_t* at = FindModule(by_name, name);
      if (at == nullptr) {
        throw invalidf("the configuration names {}, which no module declares", base::Quote(name));
      }
      if (!object.is_object()) {
        throw invalidf("the configuration's {} must be an object of settings", base::Quote(name));
      }
      const Module& m = *modules[*at];
      // An object's members stand in byte order of their keys, as the module's key order does:
      // one walk along both finds every member's field. A member out of that order is looked up.
      const std::vector<size_t>& order = m.KeyOrder();
      size_t next = 0;  // the first field in key order not passed yet
      std::string_view last;
      for (const auto& [key, value] : object.as_object()) {
        const Field* f = nullptr;
        if (order.empty() || internal::NameBefore(key, last)) {
          f = m.Field(key);
        } else {
          while (next < order.size() && internal::NameBefore(m.Fields[order[next]].Key, key)) {
            ++next;
          }
          if (next < order.size() && internal::SameName(m.Fields[order[next]].Key, key)) {
            f = &m.Fields[order[next]];
          }
          last = key;
        }
        if (f == nullptr) {
          throw invalidf("the configuration names {}.{}, which {} does not declare", name, key,
                         name);
        }
        if (f->Scope != Scope::kHost) {
          throw invalidf("{} is the {}'s, set in quav, not in this machine's configuration",
                         f->Name(), f->Scope.text());
        }
        given[first[*at] + static_cast<size_t>(f - m.Fields.data())] = &value;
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

}  // namespace

std::string Field::Flag() const {
  if (Global) return Hyphens(Key);
  return Hyphens(Module) + "-" + Hyphens(Key);
}

std::string Field::Env() const {
  if (Global) return "QUAV_" + base::AsciiUpper(Key);
  return "QUAV_" + base::AsciiUpper(Module) + "_" + base::AsciiUpper(Key);
}

std::string Field::LegacyEnv() const { return "QEL_" + Env().substr(5); }

std::vector<Value> Resolved::All() const {
  std::vector<Value> all;
  all.reserve(values_.size());
  for (const Value& v : values_) {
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
    const size_t slot = first_[i] + static_cast<size_t>(f - m.Fields.data());
    return slot < values_.size() ? &values_[slot] : nullptr;
  }
  return nullptr;
}

const Value* Resolved::Get(std::string_view module, std::string_view key) const {
  const Value* v = Slot(module, key);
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

void PrintTo(const OriginText& o, std::ostream* out) { *out << base::Quote(o.Text()); }

Refusal Refuse(const base::Sentinel& kind, std::string msg) {
  return Refusal(kind, std::move(msg));
}

namespace {

// The first source that has the setting decides; a bad value there is refused, never passed
// over for a later source. `given` is the configuration's value, if any. The value is made at
// the end of `out`, in its place.
void ResolveOne(const Field& f, const std::map<std::string, std::string>& flags, const EnvFunc& env,
                const plydoc::Value* given, const std::shared_ptr<const OriginFunc>& origin,
                const Lookup& lookup, std::vector<Value>& out) {
  const Field::Names& names = f.DeclaredNames();
  if (f.Kind != Kind::kTable) {
    if (auto it = flags.find(names.flag); it != flags.end()) {
      std::string from = "--" + names.flag;
      // Read into a value of its own first: the arguments of one call are evaluated in no set
      // order, so `from` must not be read and moved in one list.
      SettingValue v = FromText(f, it->second, from, lookup);
      out.emplace_back(&f, std::move(v), Source::kFlag, OriginText(std::move(from)));
      return;
    }
    if (env) {
      // LookupEnv's order, with the names spelled at declaration.
      for (const std::string* name : {&names.env, &names.legacy_env}) {
        if (std::optional<std::string> value = env(*name)) {
          out.emplace_back(&f, FromText(f, *value, *name, lookup), Source::kEnv, OriginText(*name));
          return;
        }
      }
    }
  }
  if (given != nullptr) {
    // The place is named only when the value is refused or its origin is read.
    auto from = [&] {
      return origin ? OriginText::Placed(origin, names.pointer)
                    : OriginText("configuration " + names.pointer);
    };
    try {
      SettingValue v = internal::FromTree(f, *given);
      Validate(f, v, lookup);
      out.emplace_back(&f, std::move(v), Source::kFile, from());
      return;
    } catch (const std::exception& e) {
      // A text is shown as it is written, once quoted; any other value as its JSON.
      RefuseValue(f, given->is_string() ? given->as_string() : internal::TreeJSON(*given),
                  from().Text(), e);
    }
  }
  if (f.DefaultFrom) {
    try {
      auto [v, from] = f.DefaultFrom(lookup);
      Validate(f, v, lookup);
      out.emplace_back(&f, std::move(v), Source::kDefault, OriginText(std::move(from)));
      return;
    } catch (const std::exception& e) {
      throw invalidf("{}: its default could not be found: {}", f.Name(), ReasonOf(e));
    }
  }
  try {
    Validate(f, f.Default, lookup);
  } catch (const std::exception& e) {
    throw invalidf("{}'s default: {}", f.Name(), ReasonOf(e));
  }
  out.emplace_back(&f, SettingValue(f.Default), Source::kDefault,
                   OriginText::Fixed("built-in default"));
}

}  // namespace

Resolved Resolve(const std::vector<std::shared_ptr<const Module>>& modules,
                 const std::map<std::string, std::string>& flags, EnvFunc env,
                 const plydoc::Value* tree, OriginFunc origin,
                 std::map<std::string, std::string> facts) {
  ModuleIndex by_name;
  by_name.reserve(modules.size());
  std::vector<size_t> first;
  first.reserve(modules.size());
  size_t slots = 0;
  for (size_t i = 0; i < modules.size(); ++i) {
    by_name.emplace_back(modules[i]->Name, i);
    first.push_back(slots);
    slots += modules[i]->Fields.size();
  }
  // Sorted stably: the modules of one name stand in the order given, and the first module
  // given again is the one refused.
  std::stable_sort(by_name.begin(), by_name.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t again = modules.size();
  for (size_t i = 1; i < by_name.size(); ++i) {
    if (by_name[i - 1].first == by_name[i].first) again = std::min(again, by_name[i].second);
  }
  if (again < modules.size()) {
    throw base::Error(fmt::format("settings: module {} declared twice", modules[again]->Name));
  }
  std::vector<const plydoc::Value*> given = Match(modules, by_name, first, slots, flags, tree);

  Resolved r;
  r.env_ = std::move(env);
  r.facts_.insert(facts.begin(), facts.end());
  r.modules_ = modules;
  r.first_ = std::move(first);
  // Made in order, each in its place; the slots not reached yet are none to a computed default
  // that asks for them.
  r.values_.reserve(slots);
  // One shared copy of the namer for every value read from the configuration.
  const std::shared_ptr<const OriginFunc> named_by =
      origin ? std::make_shared<const OriginFunc>(std::move(origin)) : nullptr;
  for (size_t i = 0; i < modules.size(); ++i) {
    const Module& m = *modules[i];
    for (size_t j = 0; j < m.Fields.size(); ++j) {
      const Field& f = m.Fields[j];
      if (f.Scope != Scope::kHost) {
        r.values_.emplace_back();
        continue;
      }
      ResolveOne(f, flags, r.env_, given[r.first_[i] + j], named_by, r, r.values_);
    }
  }
  return r;
}

// --- The program's environment ---

std::optional<std::string> OwnEnv(std::string_view name) {
  if (name.starts_with("QUAV_")) return std::string(name);
  if (name.starts_with("QEL_")) return "QUAV_" + std::string(name.substr(4));
  return std::nullopt;
}

std::optional<EnvFound> LookupEnv(const EnvFunc& env, std::string_view name) {
  if (!env) return std::nullopt;
  if (std::optional<std::string> v = env(name)) return EnvFound{std::move(*v), std::string(name)};
  if (name.starts_with("QUAV_")) {
    std::string legacy = "QEL_" + std::string(name.substr(5));
    if (std::optional<std::string> v = env(legacy)) return EnvFound{std::move(*v), legacy};
  }
  return std::nullopt;
}

std::string ShellDefault(std::string_view goos, const EnvFunc& env) {
  auto get = [&](std::string_view name) -> std::string {
    if (!env) return "";
    return env(name).value_or("");
  };
  if (goos == "windows") {
    std::string comspec = get("COMSPEC");
    std::string_view c = comspec;
    while (!c.empty() && c.front() == '"') c.remove_prefix(1);
    while (!c.empty() && c.back() == '"') c.remove_suffix(1);
    if (!c.empty()) return std::string(c);
    std::string root = get("SystemRoot");
    if (!root.empty()) {
      std::string_view r = root;
      while (!r.empty() && (r.back() == '\\' || r.back() == '/')) r.remove_suffix(1);
      return std::string(r) + "\\System32\\cmd.exe";
    }
    return "cmd.exe";
  }
  std::string shell = get("SHELL");
  return shell.empty() ? "/bin/sh" : shell;
}

bool WindowsAbs(std::string_view p) {
  if (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  return p.starts_with("\\\\");
}

}  // namespace quav::settings
