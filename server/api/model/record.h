// The record model's descriptions: what every generated record and enumeration tells about
// itself, so that the JSON codec, the text form and generic field access are written once over
// them. Generated code (tools/gen_records.py) fills these tables; nothing else builds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quav::api::model {

// The type of a field, or of a list's element or a map's value.
enum class Kind : uint8_t {
  kNone,  // no element: the field is not a list or a map
  kString,
  kBool,
  kI8,
  kI32,
  kI64,
  kDouble,
  kBinary,
  kEnum,
  kRecord,
  kList,
  kMap,
};

// Where a server that binds a request takes the field from, besides the JSON body.
enum class Binding : uint8_t {
  kNone,   // the body, a form or the query string
  kPath,   // the path parameter of the field's wire name (the field is required)
  kQuery,  // the query string or the body, never a form
};

struct RecordDesc;
struct EnumDesc;
struct SlotOps;

// One field of a record. The C++ member that holds it (its slot) has the type that the kind and
// the optional mark give:
//   required scalar            T (std::string, bool, int8_t, int32_t, int64_t, double, E)
//   optional scalar            std::optional<T>
//   binary                     std::optional<std::string>
//   record                     std::shared_ptr<R>
//   list<X> / map<string,X>    std::optional<std::vector<X>> / std::optional<std::map<...>>
// where a list's element or a map's value X is T, std::string for binary, or std::shared_ptr<R>.
struct FieldDesc {
  int32_t id;
  uint32_t index;  // position in the record's field list
  std::string_view wire_name;
  std::string_view program_name;
  Kind kind;
  Kind elem;  // for kList and kMap: the element's kind
  bool optional;
  bool empty_written;
  // Sign-in secrets, tokens, keys: the text form masks the value and read failures do not
  // quote it, so that logs and errors never carry one. The JSON form is not affected.
  bool secret;
  Binding binding;
  const RecordDesc* record;     // kRecord, or a list or map of records
  const EnumDesc* enumeration;  // kEnum, or a list or map of an enumeration
  const SlotOps* ops;           // the slot's operations (slot.h)
  const RecordDesc* owner;

  bool required() const { return !optional; }
};

struct RecordDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;  // declaration order, which is the JSON order
  // The address of field i's member in a record of this type.
  void* (*field)(void* rec, uint32_t index);
  // The record's C++ object: its size and alignment, and its construction in place (a new
  // record) and destruction.
  size_t size;
  size_t align;
  void (*construct)(void* at);
  void (*destroy)(void* rec);

  // The field of that wire name or program name, or null.
  const FieldDesc* FindWire(std::string_view wire_name) const;
  const FieldDesc* FindProgram(std::string_view program_name) const;
};

struct EnumValue {
  int64_t number;
  std::string_view name;
};

struct EnumDesc {
  std::string_view name;
  std::span<const EnumValue> values;  // ascending numbers
  bool from_string;                   // the enumeration has <Name>FromString

  // The value's name, "<UNSET>" for an undeclared number.
  std::string_view NameOf(int64_t number) const;
  // The number of the value named exactly `name`; throws base::Error("not a valid <Name>
  // string") for any other text.
  int64_t FromString(std::string_view name) const;
  // The value named exactly `name`, or null.
  const EnumValue* Find(std::string_view name) const;
};

// A new record of the type, held as std::shared_ptr<R> holds one (the aliasing constructor
// makes one of it).
std::shared_ptr<void> NewRecord(const RecordDesc& desc);

// The text form: Name({Field:value Field:value}), "<nil>" for a null record. A secret field
// that holds anything shows kSecretMask.
inline constexpr std::string_view kSecretMask = "****";
std::string Text(const RecordDesc& desc, const void* rec);

// What an accessor gives for an absent value of type T.
template <class T>
const T& Empty() {
  static const T kEmpty{};
  return kEmpty;
}

}  // namespace quav::api::model
