// Generic access to the fields of any record through its descriptions, for code that knows no
// record type in advance: the command line's flags, the request binder, the client's checks and
// the renderings.
//
//   const auto* f = R::kDescription.FindWire("command_id");
//   model::Set<std::string>(*f, &rec, "c1");          // present / set
//   model::Get<std::string>(*f, &rec);                 // "c1"; zero or empty when absent
//   model::IsSet(*f, &rec);
//
// Typed access names the field's value type T: std::string (also for binary), bool, int8_t,
// int32_t, int64_t, double, an enumeration, std::shared_ptr<R>, std::vector<X> or
// std::map<std::string, X>. A T that is not the field's is a programming fault (base::Fatal).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "server/api/model/record.h"
#include "server/api/model/slot.h"

namespace quav::api::model {

// The member that holds the field in rec, a record of the field's owner type.
inline void* Slot(const FieldDesc& f, void* rec) { return f.owner()->field(rec, f.index); }
inline const void* Slot(const FieldDesc& f, const void* rec) {
  return f.owner()->field(const_cast<void*>(rec), f.index);
}

// Whether the field is present or set (always true for a required scalar).
inline bool IsSet(const FieldDesc& f, const void* rec) { return f.ops()->has(Slot(f, rec)); }
// Returns the field to the state of a new record.
inline void Clear(const FieldDesc& f, void* rec) { f.ops()->clear(Slot(f, rec)); }

// The nested record of a record-typed field (of type *f.record()), or null when absent.
inline const void* GetRecord(const FieldDesc& f, const void* rec) {
  return f.kind == Kind::kRecord ? f.ops()->get(Slot(f, rec)) : nullptr;
}

namespace access_internal {
[[noreturn]] void WrongType(const FieldDesc& f);

template <class T>
struct IsRecordRef : std::false_type {};
template <class R>
struct IsRecordRef<std::shared_ptr<R>> : std::true_type {};
template <class T>
constexpr bool kAlwaysOptional = false;  // containers and binary always sit in an optional
template <class T>
constexpr bool kAlwaysOptional<std::vector<T>> = true;
template <class K, class V>
constexpr bool kAlwaysOptional<std::map<K, V>> = true;
}  // namespace access_internal

template <class T>
const T& Get(const FieldDesc& f, const void* rec) {
  const void* slot = Slot(f, rec);
  if constexpr (access_internal::IsRecordRef<T>::value) {
    if (f.ops() != &kSlotOps<T>) access_internal::WrongType(f);
    return *static_cast<const T*>(slot);
  } else {
    if (f.ops() == &kSlotOps<std::optional<T>>) {
      const auto& o = *static_cast<const std::optional<T>*>(slot);
      return o ? *o : Empty<T>();
    }
    if constexpr (!access_internal::kAlwaysOptional<T>) {
      if (f.ops() == &kSlotOps<T>) return *static_cast<const T*>(slot);
    }
    access_internal::WrongType(f);
  }
}

// Sets the field to the value: an optional field becomes present, a list or map set.
template <class T>
void Set(const FieldDesc& f, void* rec, T value) {
  void* slot = Slot(f, rec);
  if constexpr (access_internal::IsRecordRef<T>::value) {
    if (f.ops() != &kSlotOps<T>) access_internal::WrongType(f);
    *static_cast<T*>(slot) = std::move(value);
  } else {
    if (f.ops() == &kSlotOps<std::optional<T>>) {
      static_cast<std::optional<T>*>(slot)->emplace(std::move(value));
      return;
    }
    if constexpr (!access_internal::kAlwaysOptional<T>) {
      if (f.ops() == &kSlotOps<T>) {
        *static_cast<T*>(slot) = std::move(value);
        return;
      }
    }
    access_internal::WrongType(f);
  }
}

}  // namespace quav::api::model
