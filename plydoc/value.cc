/*
 * Keeps an object's members in one vector sorted by key, and reads members out of values. Each
 * lookup by key goes through one binary search, which tells both where a key stands and where a
 * new one belongs, and which works only while the vector is in strict key order. Construction and
 * emplace uphold that order; replacing a value builds on emplace.
 */
#include "plydoc/value.h"

#include <algorithm>
#include <stdexcept>

namespace plydoc {

Object::Object(std::initializer_list<value_type> members) {
  for (const auto& m : members) emplace(m.first, m.second);
}

Object::Object(std::vector<value_type> members) : items_(std::move(members)) {
  auto before = [](const value_type& a, const value_type& b) {
    return compareKeys(a.first, b.first) < 0;
  };
  // Equal neighbours count as out of order too, so the early return is for strictly rising keys;
  // an empty or one-member list also takes it.
  if (std::adjacent_find(items_.begin(), items_.end(),
                         [](const value_type& a, const value_type& b) {
                           return compareKeys(a.first, b.first) >= 0;
                         }) == items_.end()) {
    return;
  }
  // The sort must be stable: unique keeps the first of each run of equal keys, and a stable sort
  // leaves the earliest given in that place. Thus c=1, a=2, b=3, a=4 sorts to a=2, a=4, b=3, c=1
  // and ends as a=2, b=3, c=1.
  std::stable_sort(items_.begin(), items_.end(), before);
  items_.erase(std::unique(items_.begin(), items_.end(),
                           [](const value_type& a, const value_type& b) {
                             return compareKeys(a.first, b.first) == 0;
                           }),
               items_.end());
}

Object Object::fromSorted(std::vector<value_type> members) {
  Object o;
  // Nothing checks the order here: with unsorted keys, locate could miss members that are present.
  o.items_ = std::move(members);
  return o;
}

std::pair<size_t, bool> Object::locate(std::string_view key) const {
  size_t lo = 0;
  size_t hi = items_.size();
  // Documents often list keys in order: a key beyond the last one needs no search.
  if (hi > 0 && compareKeys(items_[hi - 1].first, key) < 0) return {hi, false};
  // Keys before lo are smaller than the key, those from hi on are greater. Among a, c, e the key d
  // moves lo to 2, past c, then hi to 2, at e; 2 is where d belongs.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compareKeys(items_[mid].first, key);
    if (c == 0) return {mid, true};
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, false};
}

Object::iterator Object::find(std::string_view key) {
  auto [at, found] = locate(key);
  return found ? items_.begin() + static_cast<std::ptrdiff_t>(at) : items_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
  auto [at, found] = locate(key);
  return found ? items_.begin() + static_cast<std::ptrdiff_t>(at) : items_.end();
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
  auto [at, found] = locate(key);
  auto it = items_.begin() + static_cast<std::ptrdiff_t>(at);
  if (found) return {it, false};
  if (items_.capacity() == 0) {
    // Objects are built a member at a time, and most are small: room for a few at once.
    items_.reserve(4);
    // The reservation invalidated the iterator; the object is empty here, so the place is the
    // start.
    it = items_.begin();
  }
  return {items_.emplace(it, std::move(key), std::move(value)), true};
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value value) {
  // A null goes in first, so that the value is still in hand when the key turns out to be present;
  // it is then moved in the same way in both cases.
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
