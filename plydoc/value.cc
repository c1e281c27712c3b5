#include "plydoc/value.h"

#include <algorithm>
#include <stdexcept>

namespace plydoc {

Object::Object(std::initializer_list<value_type> members) {
  for (const auto& m : members) emplace(m.first, m.second);
}

Object::iterator Object::lowerBound(std::string_view key) {
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& m, std::string_view k) { return m.first < k; });
}

Object::const_iterator Object::lowerBound(std::string_view key) const {
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& m, std::string_view k) { return m.first < k; });
}

Object::iterator Object::find(std::string_view key) {
  auto it = lowerBound(key);
  return it != items_.end() && it->first == key ? it : items_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
  auto it = lowerBound(key);
  return it != items_.end() && it->first == key ? it : items_.end();
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) throw std::out_of_range("plydoc::Object::at");
  return it->second;
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == items_.end()) throw std::out_of_range("plydoc::Object::at");
  return it->second;
}

std::pair<Object::iterator, bool> Object::emplace(std::string key, Value value) {
  // Documents often list keys in order: such a member goes to the end without a search.
  if (items_.empty() || items_.back().first < key) {
    items_.emplace_back(std::move(key), std::move(value));
    return {items_.end() - 1, true};
  }
  auto it = lowerBound(key);
  if (it != items_.end() && it->first == key) return {it, false};
  return {items_.emplace(it, std::move(key), std::move(value)), true};
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value value) {
  auto [it, added] = emplace(std::move(key), Value());
  it->second = std::move(value);
  return {it, added};
}

Object::iterator Object::erase(const_iterator pos) { return items_.erase(pos); }

size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) return 0;
  items_.erase(it);
  return 1;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kInt:
      return "integer";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "?";
}

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value* Value::Find(std::string_view key) {
  if (!is_object()) return nullptr;
  auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace plydoc
