// The records that the JSON-RPC programs' lines are read into, declared as record_json member
// tables (record_json.h) and read as the lenient lookups of rpcjson.h read a parsed line: names
// match exactly, else the first name in byte order that matches without regard to ASCII case;
// members nobody declares are passed over; nesting is held within kMaxDepth. Members are marked
// kLenient, so that one absent, null or of another kind reads as its zero value, and the forms
// here read numbers and kept trees as those lookups give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/rpcjson/rpcjson.h"
#include "base/json.h"
#include "base/record_json.h"

namespace quav::session::harness::rpcjson {

inline constexpr base::record_json::ReadOptions kRecordRead{
    .fold_ascii_names = true, .skip_unknown = true, .max_depth = kMaxDepth};

// An integer as AsInt reads one: an integer text within 64 bits as it is, any other number cut
// toward zero and held within 64 bits; a number beyond the range of a double is of another kind.
// As an optional value, absent unless it is a number (as OptInt).
struct Whole {
  static constexpr std::string_view kWant = "a number";
  static bool Empty(int64_t v) { return v == 0; }
  static bool Empty(const std::optional<int64_t>& v) { return !v.has_value(); }
  static void Write(base::record_json::Out& out, int64_t v);
  static void Write(base::record_json::Out& out, const std::optional<int64_t>& v);
  static void Read(base::record_json::In& in, int64_t& v, std::string_view path);
  static void Read(base::record_json::In& in, std::optional<int64_t>& v, std::string_view path);
};
inline constexpr base::record_json::Via<Whole> kWhole{};

// A number as a double: the one nearest it, as the parsed tree holds it; a number beyond the
// range of a double is of another kind.
struct Real {
  static constexpr std::string_view kWant = "a number";
  static bool Empty(double v) { return v == 0; }
  static void Write(base::record_json::Out& out, double v);
  static void Read(base::record_json::In& in, double& v, std::string_view path);
};
inline constexpr base::record_json::Via<Real> kReal{};

// Any value, kept as the tree Parse makes of it: null when the member is not given, and, as an
// optional tree, absent then (a null member is a null tree).
struct Tree {
  static constexpr std::string_view kWant = "a value";
  static bool Empty(const Json& v) { return v.is_null(); }
  static bool Empty(const std::optional<Json>& v) { return !v.has_value(); }
  static void Write(base::record_json::Out& out, const Json& v);
  static void Write(base::record_json::Out& out, const std::optional<Json>& v);
  static void Read(base::record_json::In& in, Json& v, std::string_view path);
  static void Read(base::record_json::In& in, std::optional<Json>& v, std::string_view path);
};
inline constexpr base::record_json::Via<Tree> kTree{};

// A list whose every element is read, one of another kind (null included) as the zero value of
// its type, as a list read element by element through the lenient lookups is. As an optional
// list, absent when the member is not given or null, so that an empty list tells apart.
template <class T>
struct Each {
  static constexpr std::string_view kWant = "an array";
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static bool Empty(const std::optional<std::vector<T>>& v) { return !v.has_value(); }
  static void Write(base::record_json::Out& out, const std::vector<T>& v) {
    base::record_json::Codec<std::vector<T>>::Write(out, v);
  }
  static void Write(base::record_json::Out& out, const std::optional<std::vector<T>>& v) {
    base::record_json::Codec<std::optional<std::vector<T>>>::Write(out, v);
  }
  static void Read(base::record_json::In& in, std::optional<std::vector<T>>& v,
                   std::string_view path) {
    if (in.r.Peek() == base::json::Token::kNull) {
      in.r.Next();
      v.reset();
      return;
    }
    std::vector<T> items;
    Read(in, items, path);
    v = std::move(items);
  }
  static void Read(base::record_json::In& in, std::vector<T>& v, std::string_view path) {
    base::json::Token t = in.r.Next();
    v.clear();
    if (base::record_json::internal::NullLeaves(in, t, path, kWant)) return;
    if (t != base::json::Token::kBeginArray) {
      base::record_json::internal::Mismatch(in, path, kWant, t);
    }
    for (size_t i = 0; in.r.Peek() != base::json::Token::kEndArray; ++i) {
      base::json::Reader before = in.r;
      T item{};
      try {
        base::record_json::Codec<T>::Read(in, item,
                                          base::record_json::internal::IndexPath(in, path, i));
      } catch (const base::record_json::KindMismatch&) {
        in.r = std::move(before);
        in.r.SkipValue();
        item = T{};
      }
      v.push_back(std::move(item));
    }
    in.r.Next();
  }
};
template <class T>
inline constexpr base::record_json::Via<Each<T>> kEach{};

// The objects of a list, each read as a record; elements that are not objects are passed over,
// as a list whose objects alone are read through the lenient lookups is.
template <class T>
struct Objects {
  static constexpr std::string_view kWant = "an array";
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Write(base::record_json::Out& out, const std::vector<T>& v) {
    base::record_json::Codec<std::vector<T>>::Write(out, v);
  }
  static void Read(base::record_json::In& in, std::vector<T>& v, std::string_view path) {
    base::json::Token t = in.r.Next();
    v.clear();
    if (base::record_json::internal::NullLeaves(in, t, path, kWant)) return;
    if (t != base::json::Token::kBeginArray) {
      base::record_json::internal::Mismatch(in, path, kWant, t);
    }
    for (size_t i = 0; in.r.Peek() != base::json::Token::kEndArray; ++i) {
      if (in.r.Peek() != base::json::Token::kBeginObject) {
        in.r.SkipValue();
        continue;
      }
      T item{};
      base::record_json::Codec<T>::Read(in, item,
                                        base::record_json::internal::IndexPath(in, path, i));
      v.push_back(std::move(item));
    }
    in.r.Next();
  }
};
template <class T>
inline constexpr base::record_json::Via<Objects<T>> kObjects{};

// The record that one line (or one value's text) reads as; none for a text that is not one JSON
// object, or nests deeper than kMaxDepth.
template <class T>
std::optional<T> ReadRecord(std::string_view text) {
  try {
    return base::record_json::Decode<T>(text, kRecordRead);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The record that a tree kept from a line reads as; none when it is not an object.
template <class T>
std::optional<T> ReadTreeRecord(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  return ReadRecord<T>(std::string_view(Encode(v)));
}

}  // namespace quav::session::harness::rpcjson
