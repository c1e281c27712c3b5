// The package's own pieces behind the catalogue: the table-driven maker that every generated
// constructor calls, the argument helpers and the placeholder matcher. Not for other packages but
// the sentence catalogue beside it (server/api/fail/say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/api/fail/fail.h"

namespace quav::fail::internal {

enum class Format : char { kV = 'v', kD = 'd', kS = 's', kQ = 'q', kNested = 'n' };

// A text of the catalogue: where it starts in kPool and how many bytes it has. The generated
// tables hold these rather than pointers so that they stay read-only data, which the loader need
// not write (page by page) when the program starts.
struct Text {
  uint32_t at;
  uint32_t size;
};

// Every text of the catalogue end to end, and every row's argument specs (generated).
extern const char kPool[];
class ArgSpec;
extern const ArgSpec kArgSpecs[];

inline std::string_view Pooled(Text t) { return {kPool + t.at, t.size}; }

class ArgSpec {
 public:
  constexpr ArgSpec(Text name, Format format) : name_(name), format_(format) {}

  std::string_view name() const { return Pooled(name_); }
  Format format() const { return format_; }

 private:
  Text name_;
  Format format_;
};

// One row of the catalogue.
class Entry {
 public:
  constexpr Entry(Text name, Text key, int32_t code, Text field, int16_t field_arg,
                  uint32_t first_arg, int16_t arg_count, Text english)
      : name_(name),
        key_(key),
        field_(field),
        english_(english),
        code_(code),
        first_arg_(first_arg),
        field_arg_(field_arg),
        arg_count_(arg_count) {}

  std::string_view name() const { return Pooled(name_); }  // the constructor's name
  std::string_view key() const { return Pooled(key_); }
  int64_t code() const { return code_; }  // 0 for a bare reason
  // The fixed field; empty for none or a given one.
  std::string_view field() const { return Pooled(field_); }
  // The argument whose natural text is the field, or -1.
  int field_arg() const { return field_arg_; }
  int arg_count() const { return arg_count_; }
  std::span<const ArgSpec> args() const {
    return {kArgSpecs + first_arg_, static_cast<size_t>(arg_count_)};
  }
  std::string_view english() const { return Pooled(english_); }

 private:
  Text name_;
  Text key_;
  Text field_;
  Text english_;
  int32_t code_;
  uint32_t first_arg_;
  int16_t field_arg_;
  int16_t arg_count_;
};

// Every row, in catalogue order.
std::span<const Entry> Entries();

// One parameter of a constructor as the maker sees it: a value, or a nested reason (possibly
// absent). It refers to the caller's object, which outlives the call.
class Input {
 public:
  Input(const Value& value) : value_(&value) {}
  Input(const std::shared_ptr<const Reason>& part) : part_(&part) {}

  const Value* value() const { return value_; }
  const std::shared_ptr<const Reason>* part() const { return part_; }

 private:
  const Value* value_ = nullptr;
  const std::shared_ptr<const Reason>* part_ = nullptr;
};

// The arguments of the row from the inputs (one per ArgSpec, in order), rendered with say.
std::shared_ptr<const Reason> MakeReason(const Entry& entry, std::initializer_list<Input> inputs);
// MakeReason, then refuse with the row's code and fixed or given field.
Error Make(const Entry& entry, std::initializer_list<Input> inputs);

// An argument whose value is the text formatted with the format (%v, %d and %s keep the text,
// which the Value already holds in its natural form; %q quotes it).
Arg arg(std::string name, Format format, std::string_view text);
// An argument that stands for a nested reason: its English as the value, the reason as the
// part; for an absent reason only the name.
Arg part(std::string name, std::shared_ptr<const Reason> reason);

// Whether the placeholder pattern \{([a-z][a-z0-9_]*)\} matches at `at`, which holds an opening
// brace; *end is then the index of its closing brace.
bool PlaceholderAt(std::string_view text, size_t at, size_t* end);

}  // namespace quav::fail::internal
