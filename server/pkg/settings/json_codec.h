// The JSON form of table records: a small codec over texts, booleans, 64-bit integers, lists,
// maps keyed by text, and records that declare their members once:
//
//   struct Launch {
//     std::string adapter;
//     std::vector<std::string> command;
//     std::string channel;
//     static constexpr auto kJsonMembers = std::tuple{
//         settings::Member{"adapter", &Launch::adapter},
//         settings::Member{"command", &Launch::command},
//         settings::Member{"channel", &Launch::channel, settings::kOmitEmpty}};
//   };
//
// Writing is compact: members in declared order, omit-when-empty members left out when empty,
// map keys in byte order, "<", ">", "&", U+2028 and U+2029 as \u escapes. Reading is strict: a
// member that the record does not declare is refused, member names match the declared ones
// without regard to case (an exact match first), and null leaves a value as it was (empties a
// list or a map).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace quav::settings {

struct OmitEmptyMark {};
// Leaves the member out of the JSON when it is empty (the empty text, false, 0, an empty list or
// map).
inline constexpr OmitEmptyMark kOmitEmpty{};

// One member of a record's JSON form: its key and the member it is read into and written from.
template <class R, class M>
struct Member {
  constexpr Member(std::string_view n, M R::*p) : name(n), ptr(p) {}
  constexpr Member(std::string_view n, M R::*p, OmitEmptyMark) : name(n), ptr(p), omit(true) {}

  std::string_view name;
  M R::*ptr;
  bool omit = false;
};

namespace json_codec {

using base::json::Reader;
using base::json::Token;
using base::json::Writer;

// Throws: the value at `path` is not of the kind wanted ("a string", "an object", ...).
[[noreturn]] void Mismatch(std::string_view path, std::string_view want, Token found,
                           const Reader& r);
// Throws: json: unknown field "name".
[[noreturn]] void UnknownField(std::string_view name);
// Whether a member name given in the text matches a declared one without regard to case.
bool FoldEqual(std::string_view declared, std::string_view given);
std::string MemberPath(std::string_view path, std::string_view name);
std::string EntryPath(std::string_view path, std::string_view key);
std::string IndexPath(std::string_view path, size_t i);

template <class T>
concept Record = requires {
  T::kJsonMembers;
};

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static void Read(Reader& r, std::string& v, std::string_view path) {
    Token t = r.Next();
    if (t == Token::kNull) return;
    if (t != Token::kString) Mismatch(path, "a string", t, r);
    v = r.Str();
  }
};

template <>
struct Codec<bool> {
  static bool Empty(bool v) { return !v; }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static void Read(Reader& r, bool& v, std::string_view path) {
    Token t = r.Next();
    if (t == Token::kNull) return;
    if (t != Token::kTrue && t != Token::kFalse) Mismatch(path, "true or false", t, r);
    v = t == Token::kTrue;
  }
};

template <>
struct Codec<int64_t> {
  static bool Empty(int64_t v) { return v == 0; }
  static void Write(Writer& w, int64_t v) { w.Int(v); }
  static void Read(Reader& r, int64_t& v, std::string_view path) {
    Token t = r.Next();
    if (t == Token::kNull) return;
    std::optional<int64_t> n;
    if (t == Token::kNumber) n = base::json::ParseInt64(r.NumberText());
    if (!n) Mismatch(path, "a whole number within 64 bits", t, r);
    v = *n;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Write(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& item : v) Codec<T>::Write(w, item);
    w.EndArray();
  }
  static void Read(Reader& r, std::vector<T>& v, std::string_view path) {
    Token t = r.Next();
    v.clear();
    if (t == Token::kNull) return;
    if (t != Token::kBeginArray) Mismatch(path, "an array", t, r);
    while (r.Peek() != Token::kEndArray) {
      T item{};
      Codec<T>::Read(r, item, IndexPath(path, v.size()));
      v.push_back(std::move(item));
    }
    r.Next();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static void Write(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      Codec<T>::Write(w, item);
    }
    w.EndObject();
  }
  static void Read(Reader& r, std::map<std::string, T>& v, std::string_view path) {
    Token t = r.Next();
    if (t == Token::kNull) {
      v.clear();
      return;
    }
    if (t != Token::kBeginObject) Mismatch(path, "an object", t, r);
    while (r.Next() != Token::kEndObject) {
      std::string key = r.Str();
      T item{};
      Codec<T>::Read(r, item, EntryPath(path, key));
      v.insert_or_assign(std::move(key), std::move(item));
    }
  }
};

template <Record T>
struct Codec<T> {
  // A record is never empty, as a whole.
  static bool Empty(const T&) { return false; }

  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... m) { (WriteMember(w, v, m), ...); }, T::kJsonMembers);
    w.EndObject();
  }

  static void Read(Reader& r, T& v, std::string_view path) {
    Token t = r.Next();
    if (t == Token::kNull) return;
    if (t != Token::kBeginObject) Mismatch(path, "an object", t, r);
    while (r.Next() != Token::kEndObject) {
      std::string key = r.Str();
      bool done = false;
      std::apply(
          [&](const auto&... m) {
            ((done = done || ReadMember(r, v, m, key, path, /*fold=*/false)), ...);
          },
          T::kJsonMembers);
      if (!done) {
        std::apply(
            [&](const auto&... m) {
              ((done = done || ReadMember(r, v, m, key, path, /*fold=*/true)), ...);
            },
            T::kJsonMembers);
      }
      if (!done) UnknownField(key);
    }
  }

 private:
  template <class M>
  static void WriteMember(Writer& w, const T& v, const Member<T, M>& m) {
    const M& value = v.*m.ptr;
    if (m.omit && Codec<M>::Empty(value)) return;
    w.Key(m.name);
    Codec<M>::Write(w, value);
  }

  template <class M>
  static bool ReadMember(Reader& r, T& v, const Member<T, M>& m, std::string_view key,
                         std::string_view path, bool fold) {
    if (fold ? !FoldEqual(m.name, key) : m.name != key) return false;
    Codec<M>::Read(r, v.*m.ptr, MemberPath(path, m.name));
    return true;
  }
};

}  // namespace json_codec
}  // namespace quav::settings
