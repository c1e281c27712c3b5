// The operations on one field's member (its slot), instantiated once per slot type, so that the
// codec and generic access work on members whose C++ type they do not know (an enumeration, a
// record, a list of records). Generated sources point each field description at
// kSlotOps<its member type>; the address also tells the slot's type to typed access (access.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/api/model/record.h"

namespace quav::api::model {

struct SlotOps {
  // Whether the slot holds a value: an optional that is present, a record, a set list or map.
  // A required scalar always does.
  bool (*has)(const void* slot);
  // Back to the state of a new record: zero, absent or unset.
  void (*clear)(void* slot);
  // The value held (the scalar, the record, the list or map), or null when there is none.
  const void* (*get)(const void* slot);
  // Makes the slot hold a new value (zero, a new record, an empty list or map) and gives it.
  void* (*set)(void* slot);

  // Lists and maps, over the container that get and set give; null for other slots.
  size_t (*size)(const void* container);
  const void* (*at)(const void* container, size_t i);  // the element's slot
  void* (*append)(void* container);                    // a new zero element's slot
  // Calls fn for each entry in ascending byte order of the keys.
  void (*each)(const void* container, void* ctx,
               void (*fn)(void* ctx, const std::string& key, const void* value));
  void* (*insert)(void* container, std::string_view key);  // a zero value's slot under key
  const SlotOps* elem;                                     // the ops of an element's slot
};

namespace slot_internal {

template <class T>
struct Shape {
  static constexpr bool kOptional = false;
  static constexpr bool kRecord = false;
  static constexpr bool kList = false;
  static constexpr bool kMap = false;
};
template <class T>
struct Shape<std::optional<T>> : Shape<void> {
  static constexpr bool kOptional = true;
  using Inner = T;
};
template <class R>
struct Shape<std::shared_ptr<R>> : Shape<void> {
  static constexpr bool kRecord = true;
};
template <class T>
struct Shape<std::vector<T>> : Shape<void> {
  static constexpr bool kList = true;
};
template <class T>
struct Shape<std::map<std::string, T>> : Shape<void> {
  static constexpr bool kMap = true;
};

template <class S>
bool Has(const void* p) {
  const S& s = *static_cast<const S*>(p);
  if constexpr (Shape<S>::kOptional) {
    return s.has_value();
  } else if constexpr (Shape<S>::kRecord) {
    return s != nullptr;
  } else {
    return true;
  }
}

template <class S>
void Clear(void* p) {
  *static_cast<S*>(p) = S{};
}

template <class S>
const void* Get(const void* p) {
  const S& s = *static_cast<const S*>(p);
  if constexpr (Shape<S>::kOptional) {
    return s ? &*s : nullptr;
  } else if constexpr (Shape<S>::kRecord) {
    return s.get();
  } else {
    return &s;
  }
}

template <class S>
void* Set(void* p) {
  S& s = *static_cast<S*>(p);
  if constexpr (Shape<S>::kOptional) {
    return &s.emplace();
  } else if constexpr (Shape<S>::kRecord) {
    s = std::make_shared<typename S::element_type>();
    return s.get();
  } else {
    s = S{};
    return &s;
  }
}

template <class C>
size_t Size(const void* c) {
  return static_cast<const C*>(c)->size();
}

template <class C>
const void* At(const void* c, size_t i) {
  return &(*static_cast<const C*>(c))[i];
}

template <class C>
void* Append(void* c) {
  return &static_cast<C*>(c)->emplace_back();
}

template <class C>
void Each(const void* c, void* ctx, void (*fn)(void*, const std::string&, const void*)) {
  for (const auto& [key, value] : *static_cast<const C*>(c)) fn(ctx, key, &value);
}

template <class C>
void* Insert(void* c, std::string_view key) {
  auto& m = *static_cast<C*>(c);
  auto [it, fresh] = m.try_emplace(std::string(key));
  if (!fresh) it->second = typename C::mapped_type{};
  return &it->second;
}

template <class S>
constexpr SlotOps MakeOps();

}  // namespace slot_internal

template <class S>
inline constexpr SlotOps kSlotOps = slot_internal::MakeOps<S>();

template <class S>
constexpr SlotOps slot_internal::MakeOps() {
  SlotOps ops{&Has<S>, &Clear<S>, &Get<S>, &Set<S>, nullptr,
              nullptr, nullptr,   nullptr, nullptr, nullptr};
  if constexpr (Shape<S>::kOptional) {
    using C = typename Shape<S>::Inner;
    if constexpr (Shape<C>::kList) {
      static_assert(!std::is_same_v<typename C::value_type, bool>, "list<bool> is not offered");
      ops.size = &Size<C>;
      ops.at = &At<C>;
      ops.append = &Append<C>;
      ops.elem = &kSlotOps<typename C::value_type>;
    } else if constexpr (Shape<C>::kMap) {
      ops.size = &Size<C>;
      ops.each = &Each<C>;
      ops.insert = &Insert<C>;
      ops.elem = &kSlotOps<typename C::mapped_type>;
    }
  }
  return ops;
}

}  // namespace quav::api::model
