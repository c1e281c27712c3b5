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

struct FieldDesc;
struct EnumValue;
struct RecordDesc;
struct EnumDesc;
struct SlotOps;

// What a record type's own code does for its description, one function per type: the address
// of field `index`'s member (kField), construction in place of a new record (kConstruct, which
// allocates nothing and does not throw) and destruction (kDestroy).
enum class RecordOp : uint8_t { kField, kConstruct, kDestroy };
using RecordFn = void* (*)(RecordOp op, void* rec, uint32_t index);

// What the descriptions of one generated family share: the pool of their names, the arrays of
// their fields and enumeration values, and the records, enumerations and slot operations that
// they name by index. The descriptions of records, enumerations, fields and values hold no
// pointer, so that they stay in read-only data that the loader does not relocate at each start
// of a position independent program; each names its family by number (see kFamilies). Nor do
// the family's own tables: an index is turned into an address by a switch in the family's code
// (a jump table of offsets), and the pointers of the model are the families' alone.
struct Family {
  const char* names;
  const FieldDesc* fields;  // every record's, one record after the other
  const EnumValue* values;  // every enumeration's, one after the other
  const RecordDesc* (*records)(uint16_t at);
  const EnumDesc* (*enums)(uint16_t at);
  const SlotOps* (*ops)(uint16_t at);
  // What RecordFn does for the family's own record `record` (declaration order).
  void* (*record_fns)(RecordOp op, uint16_t record, void* rec, uint32_t index);
};

// The family numbers that a program can link; the build gives each generated family its own.
inline constexpr uint32_t kMaxFamilies = 100;
// An index that names nothing: a field that is not of a record or an enumeration.
inline constexpr uint16_t kNoIndex = 0xFFFF;

namespace family_internal {
// Family number n, or null when the program links no family of that number (record.cc).
extern const Family* const kFamilies[kMaxFamilies];
inline const Family& Of(uint8_t family) { return *kFamilies[family]; }
}  // namespace family_internal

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
  // The names' places in the family's name pool.
  uint32_t wire_at;
  uint32_t program_at;
  uint16_t wire_size;
  uint16_t program_size;
  Kind kind;
  Kind elem;  // for kList and kMap: the element's kind
  bool optional;
  bool empty_written;
  // Sign-in secrets, tokens, keys: the text form masks the value and read failures do not
  // quote it, so that logs and errors never carry one. The JSON form is not affected.
  bool secret;
  Binding binding;
  uint8_t family;
  // Indices into the family's tables.
  uint16_t record_at;  // records, or kNoIndex
  uint16_t enum_at;    // enums, or kNoIndex
  uint16_t ops_at;     // ops
  uint16_t owner_at;   // records

  bool required() const { return !optional; }
  std::string_view wire_name() const { return {tables().names + wire_at, wire_size}; }
  std::string_view program_name() const { return {tables().names + program_at, program_size}; }
  // kRecord, or a list or map of records; null for any other field.
  const RecordDesc* record() const {
    return record_at == kNoIndex ? nullptr : tables().records(record_at);
  }
  // kEnum, or a list or map of an enumeration; null for any other field.
  const EnumDesc* enumeration() const {
    return enum_at == kNoIndex ? nullptr : tables().enums(enum_at);
  }
  // The slot's operations (slot.h).
  const SlotOps* ops() const { return tables().ops(ops_at); }
  const RecordDesc* owner() const { return tables().records(owner_at); }

 private:
  const Family& tables() const { return family_internal::Of(family); }
};

// A record type. Its object keeps one address for the life of the program (R::kDescription).
struct RecordDesc {
  uint32_t name_at;  // in the family's name pool
  uint16_t name_size;
  uint8_t family;
  uint16_t fns_at;  // in the family's record_fns
  // In the family's fields: declaration order, which is the JSON order.
  uint32_t fields_at;
  uint32_t fields_count;
  // The record's C++ object.
  size_t size;
  size_t align;

  std::string_view name() const { return {tables().names + name_at, name_size}; }
  std::span<const FieldDesc> fields() const {
    if (fields_count == 0) return {};
    return {tables().fields + fields_at, fields_count};
  }
  // The address of field i's member in a record of this type.
  void* field(void* rec, uint32_t index) const { return fn(RecordOp::kField, rec, index); }
  // Construction in place of a new record, and destruction.
  void construct(void* at) const { fn(RecordOp::kConstruct, at, 0); }
  void destroy(void* rec) const { fn(RecordOp::kDestroy, rec, 0); }

  // The field of that wire name or program name, or null.
  const FieldDesc* FindWire(std::string_view wire_name) const;
  const FieldDesc* FindProgram(std::string_view program_name) const;

 private:
  const Family& tables() const { return family_internal::Of(family); }
  void* fn(RecordOp op, void* rec, uint32_t index) const {
    return tables().record_fns(op, fns_at, rec, index);
  }
};

struct EnumValue {
  int64_t number;
  uint32_t name_at;  // in the family's name pool
  uint16_t name_size;
  uint8_t family;

  std::string_view name() const { return {family_internal::Of(family).names + name_at, name_size}; }
};

// An enumeration. Its object keeps one address for the life of the program.
struct EnumDesc {
  uint32_t name_at;  // in the family's name pool
  uint16_t name_size;
  uint8_t family;
  bool from_string;  // the enumeration has <Name>FromString
  // In the family's values: ascending numbers.
  uint32_t values_at;
  uint32_t values_count;

  std::string_view name() const { return {family_internal::Of(family).names + name_at, name_size}; }
  std::span<const EnumValue> values() const {
    if (values_count == 0) return {};
    return {family_internal::Of(family).values + values_at, values_count};
  }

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
