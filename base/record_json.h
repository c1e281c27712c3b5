// The JSON form of the program's small fixed records: texts, booleans, whole numbers, optional
// values, lists, maps keyed by text, and records that declare their members once:
//
//   struct Launch {
//     std::string adapter;
//     std::vector<std::string> command;
//     std::string channel;
//     static constexpr auto kJsonMembers = std::tuple{
//         record_json::Member{"adapter", &Launch::adapter},
//         record_json::Member{"command", &Launch::command},
//         record_json::Member{"channel", &Launch::channel, record_json::kOmitEmpty}};
//   };
//
//   std::string text = record_json::Encode(launch);
//   Launch back = record_json::Decode<Launch>(text);
//
// Writing: members in declared order, omit-empty members left out when empty, map keys in byte
// order; compact, "<", ">", "&", U+2028 and U+2029 as \u escapes, unless WriteOptions say
// otherwise. Reading is strict unless ReadOptions relax it: the whole text is one value (not
// null, unless it is read as an optional value), a member that the record does not declare is
// refused, names match exactly, a value of another kind is refused, and null leaves a member as
// it was (empties a list or a map) and reads as an element's zero value. A member's marks and
// forms may relax it for that member alone (kLenient, kAfresh, Sifted), so that a line whose
// members are mostly forgiven may still refuse a few.
//
// Failures are base::Error: json::SyntaxError for a malformed text, KindMismatch for a value of
// another kind ("json: <path> must be <kind>, not <what>"), and "json: unknown field \"x\"".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace quav::base::record_json {

struct ReadOptions {
  // Member names match the declared ones without regard to case (simple Unicode case folding)
  // when none matches exactly.
  bool fold_names = false;
  // Member names match as they do when a record is looked up in a parsed tree of its text: a
  // member takes the value under its exact name, the last one given when the name is repeated;
  // only when no name in the record matches it exactly, the value under the first name in byte
  // order that matches it without regard to ASCII case. The value taken is read afresh (as
  // kAfresh), and one name may give its value to several members. Values are read as they come,
  // so a strict member's value of another kind refuses the record even when a better name for
  // it follows. It rules over fold_names.
  bool fold_ascii_names = false;
  // Members that the record does not declare are passed over instead of refused.
  bool skip_unknown = false;
  // A record member whose value is of another kind, null included, anywhere inside it, gets its
  // zero value instead of a refusal: a list member with one element of another kind reads as an
  // empty list. Nothing else is forgiven: a top-level list with such an element, or a top-level
  // value of another kind, is still refused.
  bool lenient = false;
  // Refuses what the reader would otherwise mend or pass: bytes that are not UTF-8, a surrogate
  // escape without its pair, a number beyond the range of a double.
  bool strict_text = false;
  // Null is a value of another kind wherever a value that is not optional is read (a member, an
  // element, an entry), as it is under lenient reading.
  bool refuse_null = false;
  // Null is a value of another kind as an element of a list; a null member still leaves its
  // member as it was.
  bool refuse_null_elements = false;
  // How deep the text may nest; deeper text is malformed.
  int max_depth = json::kDefaultMaxDepth;
  // What refusals call the top-level value.
  std::string_view root = "the record";
};

struct WriteOptions {
  // Two spaces per level and "name": value, members one a line; empty lists and maps stay [] and
  // {}.
  bool indent = false;
  // Whether "<", ">", "&", U+2028 and U+2029 are written as \u escapes; when not, only what JSON
  // requires is escaped.
  bool html_safe = true;
  // Refuses a text that is not UTF-8 instead of writing U+FFFD for its bad bytes.
  bool strict_text = false;
};

// A value of another kind than the one wanted.
class KindMismatch : public Error {
 public:
  using Error::Error;
};

struct Marks {
  unsigned bits = 0;
  constexpr Marks operator|(Marks o) const { return Marks{bits | o.bits}; }
  constexpr bool Has(Marks o) const { return (bits & o.bits) == o.bits; }
};
// Leaves the member out when it is empty (the empty text, false, 0, an empty list or map, an
// optional value that is absent, the zero time or duration).
inline constexpr Marks kOmitEmpty{1};
// Writes null for the member when it is empty.
inline constexpr Marks kNullWhenEmpty{2};
// Reads the member afresh each time it is given: it gets its zero value before its value is
// read, so that null, or a second time the name is given, keeps nothing of what came before.
inline constexpr Marks kAfresh{4};
// A value of another kind, null included, gives the member its zero value instead of a refusal,
// whatever the ReadOptions say: one member read as lenient reading reads them all.
inline constexpr Marks kLenient{8};

template <class T>
struct Codec;

// Picks a JSON form F for a member other than its type's own (see UnixMillis, Millis).
template <class F>
struct Via {};

// One member of a record's JSON form: its name, the member it is read into and written from, the
// form and the marks.
template <class R, class M, class F = Codec<M>>
struct Member {
  constexpr Member(std::string_view n, M R::*p, Marks m = {}) : name(n), ptr(p), marks(m) {}
  constexpr Member(std::string_view n, M R::*p, Via<F>, Marks m = {}) : name(n), ptr(p), marks(m) {}

  std::string_view name;
  M R::*ptr;
  Marks marks;
};

template <class T>
concept Record = requires {
  T::kJsonMembers;
};

// The state of one read or one write, handed through the codecs.
struct In {
  json::Reader& r;
  const ReadOptions& opts;
  // The whole text the reader reads, for the forms that keep a value's own text; empty when the
  // reader was handed over in use.
  std::string_view text = {};
};

struct Out {
  json::Writer& w;
  const WriteOptions& opts;
  void Key(std::string_view k);
  void String(std::string_view s);
};

namespace internal {

// Throws KindMismatch: the value at `path` (the root when empty) is not `want`.
[[noreturn]] void Mismatch(const In& in, std::string_view path, std::string_view want,
                           json::Token found);
// Throws: json: unknown field "name".
[[noreturn]] void UnknownField(std::string_view name);
// Whether a member name given in the text matches a declared one by simple case folding.
bool FoldEqual(std::string_view declared, std::string_view given);

// Which of the names given in a record a member takes its value from, as
// ReadOptions::fold_ascii_names picks them.
struct Pick {
  bool exact = false;  // the member's own name was given
  bool taken = false;  // a name was taken for it
  std::string name;    // the folded name taken, while none is exact
  // Whether the value under `given` is to be the member's (it replaces one taken before); sets
  // `matched` when the name matches at all.
  bool Take(std::string_view declared, std::string_view given, bool& matched);
};
std::string MemberPath(std::string_view path, std::string_view name);
std::string EntryPath(std::string_view path, std::string_view key);
std::string IndexPath(const In& in, std::string_view path, size_t i);
// Throws base::Error for what ReadOptions::strict_text refuses.
void CheckStrictText(std::string_view text);
// The compact text indented as WriteOptions::indent says: one member or element a line, `width`
// spaces a level, "name": value; empty objects and arrays stay {} and [].
std::string Indent(std::string_view compact, int width = 2);

// Whether null is of another kind where a value that is not optional is read.
inline bool NullRefused(const In& in) { return in.opts.lenient || in.opts.refuse_null; }

// Whether a null token leaves the value as it is; throws when null is of another kind.
inline bool NullLeaves(const In& in, json::Token t, std::string_view path, std::string_view want) {
  if (t != json::Token::kNull) return false;
  if (NullRefused(in)) Mismatch(in, path, want, t);
  return true;
}

template <class T>
inline constexpr bool kOptional = false;
template <class T>
inline constexpr bool kOptional<std::optional<T>> = true;

}  // namespace internal

template <>
struct Codec<std::string> {
  static constexpr std::string_view kWant = "a string";
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Write(Out& out, const std::string& v) { out.String(v); }
  static void Read(In& in, std::string& v, std::string_view path) {
    json::Token t = in.r.Next();
    if (internal::NullLeaves(in, t, path, kWant)) return;
    if (t != json::Token::kString) internal::Mismatch(in, path, kWant, t);
    v = in.r.Str();
  }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kWant = "true or false";
  static bool Empty(bool v) { return !v; }
  static void Write(Out& out, bool v) { out.w.Bool(v); }
  static void Read(In& in, bool& v, std::string_view path) {
    json::Token t = in.r.Next();
    if (internal::NullLeaves(in, t, path, kWant)) return;
    if (t != json::Token::kTrue && t != json::Token::kFalse) internal::Mismatch(in, path, kWant, t);
    v = t == json::Token::kTrue;
  }
};

template <class I>
requires std::is_same_v<I, int64_t> || std::is_same_v<I, int32_t> || std::is_same_v<I, int16_t>
struct Codec<I> {
  static constexpr std::string_view kWant = sizeof(I) == 8   ? "a whole number within 64 bits"
                                            : sizeof(I) == 4 ? "a whole number within 32 bits"
                                                             : "a whole number within 16 bits";
  static bool Empty(I v) { return v == 0; }
  static void Write(Out& out, I v) { out.w.Int(v); }
  static void Read(In& in, I& v, std::string_view path) {
    json::Token t = in.r.Next();
    if (internal::NullLeaves(in, t, path, kWant)) return;
    std::optional<int64_t> n;
    if (t == json::Token::kNumber) n = json::ParseInt64(in.r.NumberText());
    if (!n || *n < std::numeric_limits<I>::min() || *n > std::numeric_limits<I>::max()) {
      internal::Mismatch(in, path, kWant, t);
    }
    v = static_cast<I>(*n);
  }
};

// An absent value is null; null reads as absent.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kWant = Codec<T>::kWant;
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static void Write(Out& out, const std::optional<T>& v) {
    if (!v) {
      out.w.Null();
      return;
    }
    Codec<T>::Write(out, *v);
  }
  static void Read(In& in, std::optional<T>& v, std::string_view path) {
    if (in.r.Peek() == json::Token::kNull) {
      in.r.Next();
      v.reset();
      return;
    }
    T item{};
    Codec<T>::Read(in, item, path);
    v = std::move(item);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kWant = "an array";
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Write(Out& out, const std::vector<T>& v) {
    out.w.BeginArray();
    for (const T& item : v) Codec<T>::Write(out, item);
    out.w.EndArray();
  }
  static void Read(In& in, std::vector<T>& v, std::string_view path) {
    json::Token t = in.r.Next();
    v.clear();
    if (internal::NullLeaves(in, t, path, kWant)) return;
    if (t != json::Token::kBeginArray) internal::Mismatch(in, path, kWant, t);
    while (in.r.Peek() != json::Token::kEndArray) {
      std::string at = internal::IndexPath(in, path, v.size());
      if (in.opts.refuse_null_elements && in.r.Peek() == json::Token::kNull) {
        internal::Mismatch(in, at, Codec<T>::kWant, in.r.Next());
      }
      T item{};
      Codec<T>::Read(in, item, at);
      v.push_back(std::move(item));
    }
    in.r.Next();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view kWant = "an object";
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static void Write(Out& out, const std::map<std::string, T>& v) {
    out.w.BeginObject();
    for (const auto& [key, item] : v) {
      out.Key(key);
      Codec<T>::Write(out, item);
    }
    out.w.EndObject();
  }
  static void Read(In& in, std::map<std::string, T>& v, std::string_view path) {
    json::Token t = in.r.Next();
    if (internal::NullLeaves(in, t, path, kWant)) {
      v.clear();
      return;
    }
    if (t != json::Token::kBeginObject) internal::Mismatch(in, path, kWant, t);
    while (in.r.Next() != json::Token::kEndObject) {
      std::string key = in.r.Str();
      T item{};
      Codec<T>::Read(in, item, internal::EntryPath(path, key));
      v.insert_or_assign(std::move(key), std::move(item));
    }
  }
};

template <Record T>
struct Codec<T> {
  static constexpr std::string_view kWant = "an object";
  // A record is never empty, as a whole.
  static bool Empty(const T&) { return false; }

  static void Write(Out& out, const T& v) {
    out.w.BeginObject();
    std::apply([&](const auto&... m) { (WriteMember(out, v, m), ...); }, T::kJsonMembers);
    out.w.EndObject();
  }

  static void Read(In& in, T& v, std::string_view path) {
    json::Token t = in.r.Next();
    if (internal::NullLeaves(in, t, path, kWant)) return;
    if (t != json::Token::kBeginObject) internal::Mismatch(in, path, kWant, t);
    if (in.opts.fold_ascii_names) {
      ReadPicked(in, v, path);
      return;
    }
    while (in.r.Next() != json::Token::kEndObject) {
      std::string key = in.r.Str();
      bool done = false;
      std::apply(
          [&](const auto&... m) {
            ((done = done || ReadMember(in, v, m, key, path, /*fold=*/false)), ...);
          },
          T::kJsonMembers);
      if (!done && in.opts.fold_names) {
        std::apply(
            [&](const auto&... m) {
              ((done = done || ReadMember(in, v, m, key, path, /*fold=*/true)), ...);
            },
            T::kJsonMembers);
      }
      if (done) continue;
      if (!in.opts.skip_unknown) internal::UnknownField(key);
      in.r.SkipValue();
    }
  }

 private:
  template <class M, class F>
  static void WriteMember(Out& out, const T& v, const Member<T, M, F>& m) {
    const M& value = v.*m.ptr;
    if (m.marks.Has(kOmitEmpty) && F::Empty(value)) return;
    out.Key(m.name);
    if (m.marks.Has(kNullWhenEmpty) && F::Empty(value)) {
      out.w.Null();
      return;
    }
    F::Write(out, value);
  }

  static constexpr size_t kCount =
      std::tuple_size_v<std::remove_const_t<decltype(T::kJsonMembers)>>;

  // The members of an object whose first token is taken, names picked as fold_ascii_names says.
  static void ReadPicked(In& in, T& v, std::string_view path) {
    std::array<internal::Pick, kCount> picks{};
    while (in.r.Next() != json::Token::kEndObject) {
      const std::string key = in.r.Str();
      std::array<bool, kCount> takes{};
      size_t taking = 0;
      bool matched = false;
      [&]<size_t... I>(std::index_sequence<I...>) {
        ((takes[I] = picks[I].Take(std::get<I>(T::kJsonMembers).name, key, matched),
          taking += takes[I] ? 1 : 0),
         ...);
      }
      (std::make_index_sequence<kCount>{});
      if (!matched && !in.opts.skip_unknown) internal::UnknownField(key);
      if (taking == 0) {
        in.r.SkipValue();
        continue;
      }
      // The reader before the value, for each member after the first that takes it.
      std::optional<json::Reader> start;
      if (taking > 1) start.emplace(in.r);
      bool read = false;
      [&]<size_t... I>(std::index_sequence<I...>) {
        ((takes[I] ? TakeMember(in, v, std::get<I>(T::kJsonMembers), path, start, read) : void()),
         ...);
      }
      (std::make_index_sequence<kCount>{});
    }
  }

  template <class M, class F>
  static void TakeMember(In& in, T& v, const Member<T, M, F>& m, std::string_view path,
                         const std::optional<json::Reader>& start, bool& read) {
    if (read) in.r = *start;
    read = true;
    v.*m.ptr = M{};
    ReadValue(in, v, m, internal::MemberPath(path, m.name));
  }

  template <class M, class F>
  static bool ReadMember(In& in, T& v, const Member<T, M, F>& m, std::string_view key,
                         std::string_view path, bool fold) {
    if (fold ? !internal::FoldEqual(m.name, key) : m.name != key) return false;
    std::string at = internal::MemberPath(path, m.name);
    if (m.marks.Has(kAfresh)) v.*m.ptr = M{};
    ReadValue(in, v, m, at);
    return true;
  }

  // Reads the member's value as its marks say.
  template <class M, class F>
  static void ReadValue(In& in, T& v, const Member<T, M, F>& m, const std::string& at) {
    const bool lenient = m.marks.Has(kLenient);
    if (!in.opts.lenient && !lenient) {
      F::Read(in, v.*m.ptr, at);
      return;
    }
    if (lenient && in.r.Peek() == json::Token::kNull) {
      in.r.Next();
      v.*m.ptr = M{};
      return;
    }
    // The reader as it stood before the value, so that a value of another kind can be passed
    // over whole once it is found out.
    json::Reader before = in.r;
    try {
      F::Read(in, v.*m.ptr, at);
    } catch (const KindMismatch&) {
      in.r = std::move(before);
      in.r.SkipValue();
      v.*m.ptr = M{};
    }
  }
};

// base::Time as whole milliseconds since the Unix epoch (rounded down).
struct UnixMillis {
  static constexpr std::string_view kWant = Codec<int64_t>::kWant;
  static bool Empty(Time t) { return t == Time{}; }
  static void Write(Out& out, Time t) { out.w.Int(UnixMilli(t)); }
  static void Read(In& in, Time& t, std::string_view path) {
    int64_t ms = 0;
    if (in.r.Peek() == json::Token::kNull && !internal::NullRefused(in)) {
      in.r.Next();
      return;
    }
    Codec<int64_t>::Read(in, ms, path);
    t = FromUnixMilli(ms);
  }
};
inline constexpr Via<UnixMillis> kUnixMillis{};

// base::Duration as whole milliseconds, cut toward zero.
struct Millis {
  static constexpr std::string_view kWant = Codec<int64_t>::kWant;
  static bool Empty(Duration d) { return d == Duration::zero(); }
  static void Write(Out& out, Duration d) {
    out.w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  static void Read(In& in, Duration& d, std::string_view path) {
    int64_t ms = 0;
    if (in.r.Peek() == json::Token::kNull && !internal::NullRefused(in)) {
      in.r.Next();
      return;
    }
    Codec<int64_t>::Read(in, ms, path);
    d = std::chrono::milliseconds(ms);
  }
};
inline constexpr Via<Millis> kMillis{};

// A whole number of any form, as the programs that write their counts as doubles give them: read
// as a double, cut toward zero and held within 64 bits; a number beyond the range of a double is
// of another kind. Written as the whole number.
struct Truncated {
  static constexpr std::string_view kWant = "a number";
  static bool Empty(int64_t v) { return v == 0; }
  static void Write(Out& out, int64_t v) { out.w.Int(v); }
  static void Read(In& in, int64_t& v, std::string_view path);
};
inline constexpr Via<Truncated> kTruncated{};

// Any value, kept as the text read gives it (numbers as written, white space inside it kept), to
// be passed on or read later; empty for a member that was not given. Written as it is, or null
// when empty. Reading needs the whole text (DecodeInto gives it).
struct Raw {
  static constexpr std::string_view kWant = "a value";
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Write(Out& out, const std::string& v);
  static void Read(In& in, std::string& v, std::string_view path);
};
inline constexpr Via<Raw> kRaw{};

// A list whose elements of another kind, null ones included, are passed over instead of refused;
// as an optional list, null and a value that is not a list read as absent under kLenient.
template <class T>
struct Sifted {
  static constexpr std::string_view kWant = "an array";
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static bool Empty(const std::optional<std::vector<T>>& v) { return !v.has_value(); }
  static void Write(Out& out, const std::vector<T>& v) { Codec<std::vector<T>>::Write(out, v); }
  static void Write(Out& out, const std::optional<std::vector<T>>& v) {
    Codec<std::optional<std::vector<T>>>::Write(out, v);
  }
  static void Read(In& in, std::vector<T>& v, std::string_view path) {
    json::Token t = in.r.Next();
    v.clear();
    if (internal::NullLeaves(in, t, path, kWant)) return;
    if (t != json::Token::kBeginArray) internal::Mismatch(in, path, kWant, t);
    for (size_t i = 0; in.r.Peek() != json::Token::kEndArray; ++i) {
      if (in.r.Peek() == json::Token::kNull) {
        in.r.Next();
        continue;
      }
      json::Reader before = in.r;
      T item{};
      try {
        Codec<T>::Read(in, item, internal::IndexPath(in, path, i));
      } catch (const KindMismatch&) {
        in.r = std::move(before);
        in.r.SkipValue();
        continue;
      }
      v.push_back(std::move(item));
    }
    in.r.Next();
  }
  static void Read(In& in, std::optional<std::vector<T>>& v, std::string_view path) {
    if (in.r.Peek() == json::Token::kNull) {
      in.r.Next();
      v.reset();
      return;
    }
    std::vector<T> list;
    Read(in, list, path);
    v = std::move(list);
  }
};
template <class T>
inline constexpr Via<Sifted<T>> kSifted{};

// Writes the value (a record, a list, a map, ...) through a writer already in use.
template <class T>
void Write(json::Writer& w, const T& v, const WriteOptions& opts = {}) {
  Out out{w, opts};
  Codec<T>::Write(out, v);
}

// The value's JSON text.
template <class T>
std::string Encode(const T& v, const WriteOptions& opts = {}) {
  std::string text;
  json::Writer w(text, opts.html_safe, /*line_safe=*/opts.html_safe);
  Write(w, v, opts);
  return opts.indent ? internal::Indent(text) : text;
}

// Reads the next value of the reader into v, as the member at `path` (the root when empty); the
// rest of the text is left to the caller.
template <class T>
void Read(json::Reader& r, T& v, std::string_view path, const ReadOptions& opts = {}) {
  In in{r, opts};
  Codec<T>::Read(in, v, path);
}

// Reads the whole text, one value that is not null, into v; when v is an optional value, null
// reads as absent.
template <class T>
void DecodeInto(std::string_view text, T& v, const ReadOptions& opts = {}) {
  if (opts.strict_text) internal::CheckStrictText(text);
  json::Reader r(text, opts.max_depth);
  In in{r, opts, text};
  if (!internal::kOptional<T> && r.Peek() == json::Token::kNull) {
    internal::Mismatch(in, "", Codec<T>::kWant, r.Next());
  }
  Codec<T>::Read(in, v, "");
  r.Next();  // only white space may follow
}

template <class T>
T Decode(std::string_view text, const ReadOptions& opts = {}) {
  T v{};
  DecodeInto(text, v, opts);
  return v;
}

}  // namespace quav::base::record_json
