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

struct ArgSpec {
  const char* name;
  Format format;
};

// One row of the catalogue.
struct Entry {
  const char* name;  // the constructor's name
  const char* key;
  int64_t code;       // 0 for a bare reason
  const char* field;  // the fixed field; empty for none or a given one
  int field_arg;      // the argument whose natural text is the field, or -1
  const ArgSpec* args;
  int arg_count;
  const char* english;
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
