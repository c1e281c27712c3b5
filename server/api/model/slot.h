// The operations on one field's member (its slot), instantiated once per slot type, so that the
// codec and generic access work on members whose C++ type they do not know (an enumeration, a
// record, a list of records). Each field description names kSlotOps<its member type> in its
// family's table; the address also tells the slot's type to typed access (access.h).
//
// A model of a thousand records has hundreds of slot types, so each type instantiates a single
// function, dispatching on the operation, and its kSlotOps holds that one address: one
// relocation per type at each start of the program.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/api/model/record.h"

namespace quav::api::model {

enum class SlotOp : uint8_t {
  // On the slot.
  kHas,
  kClear,
  kGet,
  kSet,
  kAdopt,
  // Lists and maps only, on the container that get and set give.
  kSize,
  kAt,
  kAppend,
  kEach,
  kInsert,
  kElem,  // the ops of an element's slot
};

using EachFn = void (*)(void* ctx, const std::string& key, const void* value);

struct SlotArgs {
  size_t index = 0;
  std::string_view key;
  EachFn fn = nullptr;
  void* ctx = nullptr;
  size_t size = 0;                       // kSize's answer
  std::shared_ptr<void>* rec = nullptr;  // kAdopt's record
};

struct SlotOps {
  void* (*fn)(SlotOp op, void* p, SlotArgs* args) = nullptr;

  // Lists and maps only: the ops of an element's slot.
  const SlotOps* elem() const {
    return static_cast<const SlotOps*>(fn(SlotOp::kElem, nullptr, nullptr));
  }

  // Whether the slot holds a value: an optional that is present, a record, a set list or map.
  // A required scalar always does.
  bool has(const void* slot) const {
    return fn(SlotOp::kHas, const_cast<void*>(slot), nullptr) != nullptr;
  }
  // Back to the state of a new record: zero, absent or unset.
  void clear(void* slot) const { fn(SlotOp::kClear, slot, nullptr); }
  // The value held (the scalar, the record, the list or map), or null when there is none.
  const void* get(const void* slot) const {
    return fn(SlotOp::kGet, const_cast<void*>(slot), nullptr);
  }
  // Makes the slot hold a new value (zero, an empty list or map) and gives it. Not for a
  // record reference, which takes a new record through adopt.
  void* set(void* slot) const { return fn(SlotOp::kSet, slot, nullptr); }
  // A record reference: holds rec (a record of the slot's type, from NewRecord).
  void adopt(void* slot, std::shared_ptr<void>&& rec) const {
    SlotArgs a;
    a.rec = &rec;
    fn(SlotOp::kAdopt, slot, &a);
  }

  size_t size(const void* container) const {
    SlotArgs a;
    fn(SlotOp::kSize, const_cast<void*>(container), &a);
    return a.size;
  }
  // A list's element i (its slot).
  const void* at(const void* container, size_t i) const {
    SlotArgs a;
    a.index = i;
    return fn(SlotOp::kAt, const_cast<void*>(container), &a);
  }
  // A new zero element at the list's end (its slot).
  void* append(void* container) const {
    SlotArgs a;
    return fn(SlotOp::kAppend, container, &a);
  }
  // Calls fn for each entry of a map in ascending byte order of the keys.
  void each(const void* container, void* ctx, EachFn each_fn) const {
    SlotArgs a;
    a.fn = each_fn;
    a.ctx = ctx;
    fn(SlotOp::kEach, const_cast<void*>(container), &a);
  }
  // The slot of a zero value under key in a map, replacing what was there.
  void* insert(void* container, std::string_view key) const {
    SlotArgs a;
    a.key = key;
    return fn(SlotOp::kInsert, container, &a);
  }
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
void* SlotFn(SlotOp op, void* p, SlotArgs* a) {
  S& s = *static_cast<S*>(p);
  if constexpr (Shape<S>::kOptional) {
    switch (op) {
      case SlotOp::kHas:
      case SlotOp::kGet:
        return s ? &*s : nullptr;
      case SlotOp::kClear:
        s.reset();
        return nullptr;
      case SlotOp::kSet:
        return &s.emplace();
      default:
        return nullptr;
    }
  } else if constexpr (Shape<S>::kRecord) {
    switch (op) {
      case SlotOp::kHas:
      case SlotOp::kGet:
        return s.get();
      case SlotOp::kClear:
        s.reset();
        return nullptr;
      case SlotOp::kAdopt: {
        // Through the aliasing constructor, so that every record type shares NewRecord's one
        // control block type instead of instantiating one of its own.
        auto* raw = static_cast<typename S::element_type*>(a->rec->get());
        s = S(std::move(*a->rec), raw);
        return raw;
      }
      default:
        return nullptr;
    }
  } else {
    switch (op) {
      case SlotOp::kHas:
      case SlotOp::kGet:
        return &s;
      case SlotOp::kClear:
      case SlotOp::kSet:
        s = S{};
        return &s;
      default:
        return nullptr;
    }
  }
}

template <class C>
void* ContainerFn(SlotOp op, void* p, SlotArgs& a) {
  C& c = *static_cast<C*>(p);
  switch (op) {
    case SlotOp::kSize:
      a.size = c.size();
      return nullptr;
    case SlotOp::kAt:
      if constexpr (Shape<C>::kList) return &c[a.index];
      return nullptr;
    case SlotOp::kAppend:
      if constexpr (Shape<C>::kList) return &c.emplace_back();
      return nullptr;
    case SlotOp::kEach:
      if constexpr (Shape<C>::kMap) {
        for (const auto& [key, value] : c) a.fn(a.ctx, key, &value);
      }
      return nullptr;
    case SlotOp::kInsert:
      if constexpr (Shape<C>::kMap) {
        auto [it, fresh] = c.try_emplace(std::string(a.key));
        if (!fresh) it->second = typename C::mapped_type{};
        return &it->second;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// The one function of slot type S.
template <class S>
void* OpsFn(SlotOp op, void* p, SlotArgs* a);

}  // namespace slot_internal

template <class S>
inline constexpr SlotOps kSlotOps{&slot_internal::OpsFn<S>};

template <class S>
void* slot_internal::OpsFn(SlotOp op, void* p, SlotArgs* a) {
  if constexpr (Shape<S>::kOptional) {
    using C = typename Shape<S>::Inner;
    if constexpr (Shape<C>::kList || Shape<C>::kMap) {
      if (op >= SlotOp::kSize) {
        if constexpr (Shape<C>::kList) {
          static_assert(!std::is_same_v<typename C::value_type, bool>, "list<bool> is not offered");
          if (op == SlotOp::kElem) return const_cast<SlotOps*>(&kSlotOps<typename C::value_type>);
        } else {
          if (op == SlotOp::kElem) return const_cast<SlotOps*>(&kSlotOps<typename C::mapped_type>);
        }
        return ContainerFn<C>(op, p, *a);
      }
    }
  }
  if (op >= SlotOp::kSize) return nullptr;  // not a list or a map
  return SlotFn<S>(op, p, a);
}

}  // namespace quav::api::model
