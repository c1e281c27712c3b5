// Edits of one JSON document in two steps: a Plan made in memory from a snapshot, then a Commit
// under the folder lock that refuses when anything the plan was built from has changed.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "plydoc/env.h"
#include "plydoc/snapshot.h"
#include "plydoc/source.h"
#include "plydoc/value.h"

namespace quav::base {
class TimeSource;
}  // namespace quav::base

namespace quav::base::json {
class Reader;
class Writer;
}  // namespace quav::base::json

namespace plydoc {

// One requested change.
struct Edit {
  std::string Document;  // document key
  std::string Op;        // "set" or "remove"
  std::string Pointer;   // inside the document
  // For "set". May hold what callers gave, a non-finite float included; Plan refuses that.
  ::plydoc::Value Value;
  std::string Mode;  // for "set": "" or "literal" (the default), or "expression"
};

struct CommitOptions {
  quav::base::Duration LockTimeout{0};  // zero or negative: 5 seconds
  // Measures the wait for the lock (and a lock file's age); the system's when none.
  quav::base::TimeSource* Clock = nullptr;
};

inline constexpr quav::base::Duration kDefaultLockTimeout = std::chrono::seconds(5);

// The answer of Commit.
struct Receipt {
  std::string Document;
  std::string Revision;  // of the text written
  std::map<std::string, std::string> Revisions;
};

struct Plan {
  std::string Document;
  std::string Before;                            // the document's text as the snapshot read it
  std::string After;                             // canonical JSON of the edited document
  Value Candidate;                               // the effective tree with After in place
  std::vector<std::string> Affected;             // effective pointers that change, sorted
  std::vector<Graft> Grafts;                     // the edited document's, from the snapshot
  std::map<std::string, std::string> Revisions;  // every file the candidate load read
  std::vector<std::string> Variables;            // names the candidate looked up, sorted
  std::string VariablesRevision;

  // Takes the folder lock, checks that no file and no variable the candidate depends on has
  // changed, and replaces the document. May be called again; it is then stale unless the text
  // did not change.
  Receipt Commit(const CommitOptions& options = {}) const;

 private:
  friend class Snapshot;
  std::string dir_;
  std::string path_;
  std::map<std::string, std::string> paths_;  // document key -> absolute path
  envSource live_;
};

// A caller's value as a tree value, checking that every number has a JSON form.
Value normalizeValue(const Value& v);

// Every string made literal: "$" doubled, and one more "@" in front when it then begins with "@".
Value escapeLiteral(const Value& v);

// The pointers at which the two trees differ, sorted.
std::vector<std::string> affectedPointers(const Value& before, const Value& after);

// The fingerprint of the variables' values, looked up in that order.
std::string variablesRevision(const std::vector<std::string>& names, vars& table);

// The timeout Commit waits for the lock with.
quav::base::Duration lockTimeoutOf(const CommitOptions& options);

void ToJSON(quav::base::json::Writer& w, const Edit& e);
void ToJSON(quav::base::json::Writer& w, const Plan& p);
void ToJSON(quav::base::json::Writer& w, const Receipt& r);
std::string ToJSON(const Edit& e);
std::string ToJSON(const Plan& p);
std::string ToJSON(const Receipt& r);

// Reads an edit (an object with the keys "document", "op", "pointer", "value", "mode"; others are
// ignored) whose first token is next, or a list of them. Throws E_EDIT.
Edit ReadEdit(quav::base::json::Reader& r);
Edit EditFromJSON(std::string_view json);
std::vector<Edit> EditsFromJSON(std::string_view json);

namespace internal {

template <class>
inline constexpr bool kUnsupported = false;

template <class T>
struct IsSequence : std::false_type {};
template <class T, class A>
struct IsSequence<std::vector<T, A>> : std::true_type {};
template <class T, size_t N>
struct IsSequence<std::array<T, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsStringType =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

}  // namespace internal

// A C++ value as an edit value, by the table of normalizeValue: bool, strings, signed and
// unsigned integers (a 64-bit unsigned above INT64_MAX becomes the nearest float), float and
// double, sequences, maps with string keys, and optionals and pointers as the value they refer
// to or null. Any other type does not compile. Non-finite floats pass here; Plan refuses them.
template <class T>
::plydoc::Value ToValue(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, ::plydoc::Value> || std::is_same_v<U, Array> ||
                std::is_same_v<U, Object>) {
    return ::plydoc::Value(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return ::plydoc::Value();
  } else if constexpr (std::is_same_v<U, bool>) {
    return ::plydoc::Value(v);
  } else if constexpr (internal::kIsStringType<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return ::plydoc::Value();
    }
    return ::plydoc::Value(std::string(v));
  } else if constexpr (std::is_array_v<U> &&
                       internal::kIsCharType<std::remove_cv_t<std::remove_extent_t<U>>>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>,
                  "only char strings have a JSON form");
    return ::plydoc::Value(std::string(v));
  } else if constexpr (internal::kIsCharType<U>) {
    static_assert(internal::kUnsupported<U>, "a character has no JSON form; pass a string");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return ::plydoc::Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
    static_assert(sizeof(U) <= sizeof(uint64_t));
    if (static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return ::plydoc::Value(static_cast<int64_t>(v));
    }
    return ::plydoc::Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return ::plydoc::Value(static_cast<double>(v));
  } else if constexpr (internal::IsOptional<U>::value) {
    if (!v) return ::plydoc::Value();
    return ToValue(*v);
  } else if constexpr (std::is_pointer_v<U> || internal::IsSmartPointer<U>::value) {
    if (v == nullptr) return ::plydoc::Value();
    return ToValue(*v);
  } else if constexpr (internal::IsSequence<U>::value) {
    Array out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(ToValue<typename U::value_type>(item));
    return ::plydoc::Value(std::move(out));
  } else if constexpr (internal::IsMap<U>::value) {
    using K = std::remove_cv_t<typename U::key_type>;
    static_assert(std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>,
                  "map keys must be strings");
    Object out;
    for (const auto& [k, item] : v) out.insert_or_assign(std::string(k), ToValue(item));
    return ::plydoc::Value(std::move(out));
  } else {
    static_assert(internal::kUnsupported<U>, "this type has no JSON-equivalent form");
  }
}

}  // namespace plydoc
