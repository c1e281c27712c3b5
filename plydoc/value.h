// The tree of plain values that every configuration document becomes: exactly seven kinds.
// Trees have value semantics: copying a Value copies the whole tree, so no two trees share a
// container.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plydoc {

class Value;
using Array = std::vector<Value>;

// The byte order of two object keys, as memcmp gives it (negative, zero, positive). Keys are
// short: a loop here costs less than a call to memcmp at every step of a search.
inline int compareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// An object's members, kept in byte order of their keys (documents treat them as unordered), in
// one sorted vector: objects hold few members, and a vector costs one allocation where a tree of
// nodes costs one per member. The operations are std::map's; any change to an object may move
// its members, so no reference into an object outlives a change to it.
class Object {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() = default;
  // A repeated key keeps its first value.
  Object(std::initializer_list<value_type> members);
  // The members in any order; a repeated key keeps its first value. Members already in key
  // order are taken as they are.
  explicit Object(std::vector<value_type> members);
  // Members already in strict key order, taken as they are without a look (a reader that sorted
  // them and refused repeats as it read them).
  static Object fromSorted(std::vector<value_type> members);

  // Defined below Value: the members' type is incomplete until then, and a compiler may
  // instantiate it for a use of the vector here.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const;

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  bool contains(std::string_view key) const;
  // The key's value; throws std::out_of_range when it is absent.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;

  // Adds the member unless the key is there already; answers where it stands and whether it
  // was added.
  std::pair<iterator, bool> emplace(std::string key, Value value);
  // Adds the member or replaces the value of the key.
  std::pair<iterator, bool> insert_or_assign(std::string key, Value value);
  iterator erase(const_iterator pos);
  size_t erase(std::string_view key);
  // Room for n members without a further allocation.
  void reserve(size_t n);

  friend bool operator==(const Object& a, const Object& b);

 private:
  // The index where the key stands, or would stand, and whether it is there.
  std::pair<size_t, bool> locate(std::string_view key) const;

  std::vector<value_type> items_;
};

enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kString, kArray, kObject };

// The kind's name as messages print it: "null", "boolean", "integer", "float", "string",
// "array", "object".
std::string_view KindName(Kind k);

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int64_t i) : v_(i) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(const std::string& s) : v_(s) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; calling one of another kind is a programming fault (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // A member of an object, or nullptr (also when this is not an object).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // Structural equality: same kinds, same values (1 and 1.0 differ: int and float are kinds).
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object> v_;
};

inline Object::iterator Object::begin() { return items_.begin(); }
inline Object::iterator Object::end() { return items_.end(); }
inline Object::const_iterator Object::begin() const { return items_.begin(); }
inline Object::const_iterator Object::end() const { return items_.end(); }
inline size_t Object::size() const { return items_.size(); }
inline bool Object::empty() const { return items_.empty(); }

inline void Object::reserve(size_t n) { items_.reserve(n); }

inline bool Object::contains(std::string_view key) const { return find(key) != end(); }

inline bool operator==(const Object& a, const Object& b) { return a.items_ == b.items_; }

}  // namespace plydoc
