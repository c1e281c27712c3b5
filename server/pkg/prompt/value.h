// The data handed to prompt templates: a small dynamic value, so that templates stay generic and
// callers build their values in place.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quav::prompt {

// One value as templates see it. The kinds:
//   null    nothing; a template reads it like a field that is not there.
//   bool, int (64-bit), float (double), string (UTF-8 bytes, written as they are)
//   list    elements in order; `range` gives each with its index.
//   map     string keys in byte order; `.Key` of a key that is not there is absent (written
//           "<no value>", false in `if`), which is not a failure.
//   record  named fields in a fixed order, with a type name for messages; `.Name` of a field
//           that is not there is an execution failure.
// A value never changes once made; copies share lists, maps and records, so copying is cheap and
// a value may be read from any number of threads at once.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap, kRecord };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  using Fields = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: null reads naturally in literals
  Value(bool b) : v_(b) {}  // NOLINT
  // Every integer type. An unsigned value above the int64 range is refused (base::Error), as
  // wrapping it round would print a different number.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(CheckedInt(n)) {}  // NOLINT
  Value(double d) : v_(d) {}                                          // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                        // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                          // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                   // NOLINT
  Value(List list);                                                   // NOLINT
  Value(Map map);                                                     // NOLINT

  // A record of the named fields, in order; `type` names it in failure messages.
  static Value Record(std::string type, Fields fields);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // The value as the kind it is; asking for another kind is a programming fault (base::Fatal).
  bool AsBool() const;
  int64_t AsInt() const;
  double AsFloat() const;
  const std::string& AsString() const;
  const List& AsList() const;
  const Map& AsMap() const;
  const Fields& AsFields() const;
  // The record's type name.
  const std::string& TypeName() const;

  // The map entry or record field of that name, or nullptr (also for the other kinds).
  const Value* Find(std::string_view name) const;

 private:
  struct RecordData {
    std::string type;
    Fields fields;
  };
  template <class T>
  static int64_t CheckedInt(T n) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (n > static_cast<T>(INT64_MAX)) RefuseUnsigned(static_cast<uint64_t>(n));
    }
    return static_cast<int64_t>(n);
  }
  [[noreturn]] static void RefuseUnsigned(uint64_t n);

  // In the order of Kind.
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const RecordData>>
      v_;
};

// The value written the way Go's fmt %v writes the corresponding Go value: text as it is,
// integers in decimal, floats in their shortest form (exponent form below 1e-4 and from 1e6:
// "2.5e-05", "1e+06", "123456.5"), true/false, "[a b]" for lists, "map[k:v k2:v2]" for maps,
// "{v1 v2}" for records, "<nil>" for null.
std::string FormatValue(const Value& v);

}  // namespace quav::prompt
