// Declared settings and their resolution.
//
// Every module of the program declares its settings once at start with Declare: a module is a
// name and an ordered list of fields, each field one setting with its kind, default, bounds,
// labels and marks. Resolve then takes, for every setting of this machine, the first value found
// among the command-line flag, the QUAV_ variable (QEL_ as a fallback), the configuration tree,
// the computed default and the built-in default, checks it, and answers a read-only Resolved.
//
// Table settings (a map from a name to a record of the declaring module's type) are declared
// with Table<T> and read with TableOf<T>, both in server/pkg/settings/table.h.
//
// The kinds' values live in values.cc, the declarations and their checks in declare.cc and the
// resolution in resolve.cc. A field's display form (Field::display), which listings, text forms and
// refusals show through ShownText, masks what must not be shown, such as the keys in
// session.profiles; the written form keeps them.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace plydoc {
class Value;
}
namespace re2 {
class RE2;
}

namespace quav::settings {

namespace internal {
// Equality of two short names, spelled out: resolution compares kinds and scopes for every
// setting, and a call to memcmp for a handful of bytes costs more than the comparison.
constexpr bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
}  // namespace internal

// The kind of a setting. The ten kinds are the constants below; a kind made of another text is
// refused by Parse ("has an unknown kind").
class Kind {
 public:
  constexpr Kind() = default;
  consteval explicit Kind(const char* text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(Kind a, Kind b) { return internal::SameName(a.text_, b.text_); }

  static const Kind kInt, kURL, kBool, kEnum, kList, kPath, kBytes, kTable, kString, kDuration;

 private:
  std::string_view text_;
};
inline constexpr Kind Kind::kInt{"int"};
inline constexpr Kind Kind::kURL{"url"};
inline constexpr Kind Kind::kBool{"bool"};
inline constexpr Kind Kind::kEnum{"enum"};
inline constexpr Kind Kind::kList{"list"};
inline constexpr Kind Kind::kPath{"path"};
inline constexpr Kind Kind::kBytes{"bytes"};
inline constexpr Kind Kind::kTable{"table"};
inline constexpr Kind Kind::kString{"string"};
inline constexpr Kind Kind::kDuration{"duration"};

// Whose setting it is. Only "host" settings (this machine's) are ever resolved here.
class Scope {
 public:
  constexpr Scope() = default;
  consteval explicit Scope(const char* text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(Scope a, Scope b) {
    return internal::SameName(a.text_, b.text_);
  }

  static const Scope kHost;

 private:
  std::string_view text_;
};
inline constexpr Scope Scope::kHost{"host"};

// Where a resolved value came from.
class Source {
 public:
  constexpr Source() = default;
  consteval explicit Source(const char* text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }
  friend constexpr bool operator==(Source a, Source b) {
    return internal::SameName(a.text_, b.text_);
  }

  static const Source kFlag, kEnv, kFile, kDefault;

 private:
  std::string_view text_;
};
inline constexpr Source Source::kFlag{"flag"};
inline constexpr Source Source::kEnv{"env"};
inline constexpr Source Source::kFile{"file"};
inline constexpr Source Source::kDefault{"default"};

// A text in English and Simplified Chinese (JSON keys "en" and "zh-CN").
struct Text {
  std::string En;
  std::string Zh;
};

namespace internal {
// One object per record type; its address tells table values of different types apart.
template <class T>
inline constexpr char kTableTag = 0;
}  // namespace internal

// The value of a table setting: a shared, immutable map from a name to a record of the declaring
// module's type T, or none. The record type is checked on every access.
class TableValue {
 public:
  TableValue() = default;

  // A table of records of type T; a null map is the table "none".
  template <class T>
  static TableValue Of(std::shared_ptr<const std::map<std::string, T>> map) {
    TableValue v;
    v.tag_ = &internal::kTableTag<T>;
    v.map_ = std::move(map);
    return v;
  }

  template <class T>
  bool Holds() const {
    return tag_ == &internal::kTableTag<T>;
  }
  // The map when the table holds records of type T and is not none; else nullptr.
  template <class T>
  const std::map<std::string, T>* Map() const {
    if (!Holds<T>()) return nullptr;
    return static_cast<const std::map<std::string, T>*>(map_.get());
  }
  bool IsNone() const { return map_ == nullptr; }

 private:
  const char* tag_ = nullptr;
  std::shared_ptr<const void> map_;
};

// A setting value: none, a text (string, url, path, enum), a 64-bit integer (int, bytes), a
// boolean, a duration, a list of texts, or a table.
using SettingValue = std::variant<std::monostate, std::string, int64_t, bool, base::Duration,
                                  std::vector<std::string>, TableValue>;

// The text of a text value; empty for none and for a value of another kind.
const std::string& TextOf(const SettingValue& v);

struct Value;

// What a computed default or a check may read while settings are resolved.
class Lookup {
 public:
  virtual ~Lookup() = default;
  // The environment variable's value, or nothing when it is not set (or there is no
  // environment).
  virtual std::optional<std::string> Env(std::string_view name) const = 0;
  // A named fact about the machine ("goos", "home"), or the empty text.
  virtual std::string Fact(std::string_view name) const = 0;
  // A setting resolved before the one being resolved, or nullptr.
  virtual const Value* Get(std::string_view module, std::string_view key) const = 0;
};

// Computes a default: the value and an origin text that says where it came from. Throws on
// failure; the exception's text is the reason.
using DefaultFromFunc = std::function<std::pair<SettingValue, std::string>(const Lookup&)>;
// An extra check of a value. Throws an error whose text is the refusal's reason.
using CheckFunc = std::function<void(const SettingValue&, const Lookup&)>;
// JSON text to a table value, and back (table kind only). Both throw on failure.
using DecodeFunc = std::function<SettingValue(std::string_view json)>;
using EncodeFunc = std::function<std::string(const SettingValue&)>;

struct Field;
struct Module;
std::shared_ptr<const Module> Declare(std::string name, std::vector<Field> fields);

// One declared setting.
struct Field {
  std::string Module;  // empty until Declare sets it
  std::string Key;
  settings::Kind Kind;
  SettingValue Default;
  DefaultFromFunc DefaultFrom;
  SettingValue Min;  // in effect only when of the kind's value type (int64_t or Duration)
  SettingValue Max;
  std::vector<std::string> Options;         // an enum's allowed values, in the order shown
  std::shared_ptr<const re2::RE2> Pattern;  // a text value must contain a match; see
                                            // CompilePattern
  settings::Scope Scope = settings::Scope::kHost;
  Text Label;
  Text Help;
  Text ZeroMeans;
  bool Restart = false;
  bool Secret = false;
  bool Advanced = false;
  bool Folder = false;
  bool Global = false;
  DecodeFunc decode;
  EncodeFunc encode;
  // How a table is shown to a person (listings, text forms, refusals) when that differs from
  // what is written: a table that holds secrets masks them. Empty: as encode writes it.
  EncodeFunc display;
  CheckFunc check;

  // module.key
  std::string Name() const;
  // The flag's name without "--": module-key (underscores as hyphens), or key alone when Global.
  std::string Flag() const;
  // QUAV_MODULE_KEY, or QUAV_KEY when Global.
  std::string Env() const;
  // The QEL_ form of Env.
  std::string LegacyEnv() const;

  // The four outside names and the setting's pointer in a configuration tree ("/module/key"),
  // spelled once by Declare for the fields a module owns (resolution asks for them on every
  // setting, every time); empty for a field not yet declared.
  struct Names {
    std::string name, flag, env, legacy_env, pointer;
  };
  const Names& DeclaredNames() const { return names_; }

 private:
  friend std::shared_ptr<const ::quav::settings::Module> Declare(
      std::string name, std::vector<::quav::settings::Field> fields);
  Names names_;
};

// Compiles a pattern for Field::Pattern; a pattern that does not compile stops the program.
std::shared_ptr<const re2::RE2> CompilePattern(std::string_view source);

// Applied to a field being built; may set any of its fields.
using Option = std::function<void(Field&)>;

Option Label(std::string en, std::string zh);
Option Help(std::string en, std::string zh);
Option ZeroMeans(std::string en, std::string zh);
// Both bounds at once, each an int64_t (int, bytes) or a base::Duration (duration).
Option Range(SettingValue min, SettingValue max);
Option DefaultFrom(DefaultFromFunc fn);
Option Check(CheckFunc fn);
Option Restart();
Option Advanced();
Option Global();
Option Folder();

namespace internal {
// A new field of scope "host" with the key, kind and default, then the options in order.
Field NewField(std::string key, settings::Kind kind, SettingValue def, std::vector<Option> opts);

template <class... Opts>
std::vector<Option> Options(Opts&&... opts) {
  static_assert((std::is_convertible_v<Opts, Option> && ...), "settings: options only");
  return std::vector<Option>{Option(std::forward<Opts>(opts))...};
}
}  // namespace internal

// Field constructors, one per kind (Table<T> is in table.h).
template <class... Opts>
Field String(std::string key, std::string def, Opts&&... opts) {
  return internal::NewField(std::move(key), Kind::kString, std::move(def),
                            internal::Options(std::forward<Opts>(opts)...));
}
template <class... Opts>
Field Path(std::string key, std::string def, Opts&&... opts) {
  return internal::NewField(std::move(key), Kind::kPath, std::move(def),
                            internal::Options(std::forward<Opts>(opts)...));
}
template <class... Opts>
Field URL(std::string key, std::string def, Opts&&... opts) {
  return internal::NewField(std::move(key), Kind::kURL, std::move(def),
                            internal::Options(std::forward<Opts>(opts)...));
}
template <class... Opts>
Field Bool(std::string key, bool def, Opts&&... opts) {
  return internal::NewField(std::move(key), Kind::kBool, def,
                            internal::Options(std::forward<Opts>(opts)...));
}
template <class... Opts>
Field Int(std::string key, int64_t def, Opts&&... opts) {
  return internal::NewField(std::move(key), Kind::kInt, def,
                            internal::Options(std::forward<Opts>(opts)...));
}
template <class... Opts>
Field Bytes(std::string key, int64_t def, Opts&&... opts) {
  return internal::NewField(std::move(key), Kind::kBytes, def,
                            internal::Options(std::forward<Opts>(opts)...));
}
template <class... Opts>
Field List(std::string key, std::vector<std::string> def, Opts&&... opts) {
  return internal::NewField(std::move(key), Kind::kList, std::move(def),
                            internal::Options(std::forward<Opts>(opts)...));
}
template <class... Opts>
Field Duration(std::string key, base::Duration def, Opts&&... opts) {
  return internal::NewField(std::move(key), Kind::kDuration, def,
                            internal::Options(std::forward<Opts>(opts)...));
}
// The allowed values go into Options after the options have run.
template <class... Opts>
Field Enum(std::string key, std::string def, std::vector<std::string> allowed, Opts&&... opts) {
  Field f = internal::NewField(std::move(key), Kind::kEnum, std::move(def),
                               internal::Options(std::forward<Opts>(opts)...));
  f.Options = std::move(allowed);
  return f;
}

// A settings module: its name and its fields in declaration order. Read-only once declared.
struct Module {
  std::string Name;
  std::vector<settings::Field> Fields;

  // The field with the key, or nullptr.
  const settings::Field* Field(std::string_view key) const;
  // The positions in Fields in byte order of the keys; empty for a module not made by Declare.
  const std::vector<size_t>& KeyOrder() const { return index_; }

 private:
  friend std::shared_ptr<const Module> Declare(std::string name,
                                               std::vector<settings::Field> fields);
  // The positions of the fields in byte order of their keys, filled by Declare once every
  // field is in place.
  std::vector<size_t> index_;
};

// Checks and copies the fields into a new module. A faulty declaration stops the program with a
// message that begins "settings: ".
std::shared_ptr<const Module> Declare(std::string name, std::vector<Field> fields);

// Names the place a setting was written, given its pointer "/module/key".
using OriginFunc = std::function<std::string(std::string_view pointer)>;

// Which flag, variable, configuration place or default gave a value, as a text. A value read from
// the configuration keeps the function that names its place and the setting's pointer, and the
// text is made only when it is read (most loads never read one); any other is held as it is.
class OriginText {
 public:
  OriginText() = default;
  OriginText(std::string text) : text_(std::move(text)) {}  // NOLINT: a text stands for itself
  OriginText(const char* text) : text_(text) {}             // NOLINT
  // A text that lives as long as the program (a literal), held without a copy.
  static OriginText Fixed(std::string_view text) {
    OriginText o;
    o.view_ = text;
    o.fixed_ = true;
    return o;
  }
  // The place `from` names for the pointer, named when read. The pointer's text must live as
  // long as the value (a field's own, like the value's Field).
  static OriginText Placed(std::shared_ptr<const OriginFunc> from, std::string_view pointer) {
    OriginText o;
    o.from_ = std::move(from);
    o.view_ = pointer;
    return o;
  }

  std::string Text() const {
    if (from_) return (*from_)(view_);
    if (fixed_) return std::string(view_);
    return text_;
  }

  friend bool operator==(const OriginText& a, std::string_view b) { return a.Equals(b); }
  friend bool operator==(const OriginText& a, const std::string& b) { return a.Equals(b); }
  friend bool operator==(const OriginText& a, const char* b) { return a.Equals(b); }
  friend bool operator==(const OriginText& a, const OriginText& b) {
    if (a.from_ || b.from_) return a.Text() == b.Text();
    return a.Equals(b.fixed_ ? b.view_ : std::string_view(b.text_));
  }
  // For test failures: the text.
  friend void PrintTo(const OriginText& o, std::ostream* out);

 private:
  bool Equals(std::string_view b) const {
    if (from_) return Text() == b;
    return (fixed_ ? view_ : std::string_view(text_)) == b;
  }

  std::string text_;
  std::string_view view_;  // the fixed text, or the pointer handed to from_
  std::shared_ptr<const OriginFunc> from_;
  bool fixed_ = false;
};

// One resolved setting. Made member by member (not cleared whole first, as a value-initialized
// aggregate of this size is): a load makes one for every setting.
struct Value {
  Value() {}  // NOLINT(modernize-use-equals-default): `= default` would clear it whole
  Value(const settings::Field* field, SettingValue&& v, settings::Source source,
        OriginText&& origin)
      : Field(field), V(std::move(v)), Source(source), Origin(std::move(origin)) {}

  const settings::Field* Field = nullptr;  // owned by its module
  SettingValue V;
  settings::Source Source;
  OriginText Origin;  // which flag, variable, configuration place or default gave it

  // Format of the field and the value.
  std::string Text() const;
};

// Reads one environment variable: its value, or nothing when it is not set. An empty function
// stands for no environment.
using EnvFunc = std::function<std::optional<std::string>(std::string_view)>;
class Resolved;

template <class T>
const std::map<std::string, T>& TableOf(const Resolved& resolved, const Module& module,
                                        std::string_view key);

// The outcome of one resolution; never changed afterwards, readable from any thread. The typed
// getters stop the program for a setting that was not resolved, or one of another type.
class Resolved final : public Lookup {
 public:
  Resolved() = default;

  // Every value in resolution order.
  std::vector<Value> All() const;
  const Value* Get(std::string_view module, std::string_view key) const override;
  std::optional<std::string> Env(std::string_view name) const override;
  std::string Fact(std::string_view name) const override;

  // string, url, path and enum settings.
  const std::string& String(const Module& module, std::string_view key) const;
  bool Bool(const Module& module, std::string_view key) const;
  // int and bytes settings.
  int64_t Int(const Module& module, std::string_view key) const;
  const std::vector<std::string>& List(const Module& module, std::string_view key) const;
  base::Duration Duration(const Module& module, std::string_view key) const;

 private:
  friend Resolved Resolve(const std::vector<std::shared_ptr<const Module>>&,
                          const std::map<std::string, std::string>&, EnvFunc, const plydoc::Value*,
                          OriginFunc, std::map<std::string, std::string>);
  template <class T>
  friend const std::map<std::string, T>& TableOf(const Resolved&, const Module&, std::string_view);

  // The value stored under module.key, or the program stops.
  const Value& Must(const Module& module, std::string_view key) const;
  // Stops the program: the setting is read with a getter of another type.
  [[noreturn]] static void WrongGetter(const Value& v, std::string_view getter);

  // The slot of module.key, or nullptr when no module declares it.
  const Value* Slot(std::string_view module, std::string_view key) const;

  // One slot per field of the modules, module after module in declaration order; a slot is
  // filled (its Field set) when the setting is resolved, so a field that is not this machine's
  // keeps an empty one.
  std::vector<Value> values_;
  std::vector<size_t> first_;  // per module of modules_: the slot of its first field
  EnvFunc env_;
  std::map<std::string, std::string, std::less<>> facts_;
  // Keeps the fields that the values point to alive.
  std::vector<std::shared_ptr<const Module>> modules_;
};

// The settings' refusals are of this kind.
inline constexpr base::Sentinel ErrInvalidValue{"settings: invalid value"};

// A value or a name that the settings refuse. Its text is Msg alone; base::Is tells its kind.
class Refusal : public base::Error {
 public:
  Refusal(const base::Sentinel& kind, std::string msg) : base::Error(kind, std::move(msg)) {}
  const base::Sentinel& Kind() const { return *kind(); }
  const std::string& Msg() const { return text(); }
};

Refusal Refuse(const base::Sentinel& kind, std::string msg);
// A refusal of kind ErrInvalidValue with the formatted message (fmt syntax; callers quote %q
// texts with base::Quote).
template <class... A>
Refusal invalidf(fmt::format_string<A...> format, A&&... args) {
  return Refusal(ErrInvalidValue, fmt::format(format, std::forward<A>(args)...));
}

// Resolves every "host" setting of the modules, in the order given. Flags map a flag name (as
// Field::Flag gives it) to its text; env, tree and origin may be empty or null; facts are named
// texts about the machine. Throws a Refusal (ErrInvalidValue) for a name or value refused, and a
// plain base::Error for a module given twice.
Resolved Resolve(const std::vector<std::shared_ptr<const Module>>& modules,
                 const std::map<std::string, std::string>& flags, EnvFunc env,
                 const plydoc::Value* tree, OriginFunc origin,
                 std::map<std::string, std::string> facts);

// The value that a flag's or a variable's text gives for the field. Throws a base::Error whose
// text is the reason (it names no setting).
SettingValue Parse(const Field& field, std::string_view text);
// The bounds, then the field's check. Throws an error whose text is the reason.
void Validate(const Field& field, const SettingValue& value, const Lookup& lookup);
// The value's text as listings show it (30d, 64KiB, a,b, a table's JSON through its display
// form).
std::string Format(const Field& field, const SettingValue& value);
// A value's text (a flag's, a variable's, a document's) as a refusal quotes it: a secret setting
// as its mask, a table with a display form through it (masked whole when it does not read).
std::string ShownText(const Field& field, std::string_view text);

// A variable of the program's own, by its QUAV_ name: QUAV_X gives QUAV_X, QEL_X gives QUAV_X;
// any other name gives nothing.
std::optional<std::string> OwnEnv(std::string_view name);

struct EnvFound {
  std::string value;
  std::string name;  // the name that was set: the one asked, or its QEL_ form
};
// The variable, or for a QUAV_ name not set its QEL_ form.
std::optional<EnvFound> LookupEnv(const EnvFunc& env, std::string_view name);

// The default interactive shell for the system ("windows" or another).
std::string ShellDefault(std::string_view goos, const EnvFunc& env);

// Whether a path is absolute by Windows' rules: "C:\", "C:/" (any first character) or "\\".
bool WindowsAbs(std::string_view path);

}  // namespace quav::settings
