/*
 * Makes values, reads them back by kind and writes them as text. A list, map or record goes once
 * behind a shared pointer to const, and copies of the value share that block. Each typed reader
 * asks the variant for one alternative and otherwise ends in a fatal fault, so the formatter
 * switches on kind() before it reads. A lookup by name answers nullptr instead.
 */
#include "server/pkg/prompt/value.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/float.h"

namespace quav::prompt {

Value::Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}

Value::Value(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}

Value Value::Record(std::string type, Fields fields) {
  Value v;
  v.v_ = std::make_shared<const RecordData>(RecordData{std::move(type), std::move(fields)});
  return v;
}

// Reached from CheckedInt while a constructor runs, so the throw leaves no Value behind. The first
// refused number is 9223372036854775808, one above INT64_MAX.
void Value::RefuseUnsigned(uint64_t n) {
  throw base::Error(fmt::format("prompt: {} overflows a 64-bit integer", n));
}

namespace {

// Being noreturn lets the readers below end in this call without returning a value.
[[noreturn]] void WrongKind(const char* want) {
  base::Fatal(fmt::format("prompt: value read as {} is of another kind", want));
}

}  // namespace

bool Value::AsBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  WrongKind("bool");
}

int64_t Value::AsInt() const {
  if (auto* n = std::get_if<int64_t>(&v_)) return *n;
  WrongKind("int");
}

double Value::AsFloat() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  WrongKind("float");
}

const std::string& Value::AsString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  WrongKind("string");
}

// The reference points into the shared block, so it holds while any copy of this value lives;
// AsString's points into the Value itself.
const Value::List& Value::AsList() const {
  if (auto* l = std::get_if<std::shared_ptr<const List>>(&v_)) return **l;
  WrongKind("list");
}

const Value::Map& Value::AsMap() const {
  if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v_)) return **m;
  WrongKind("map");
}

const Value::Fields& Value::AsFields() const {
  if (auto* r = std::get_if<std::shared_ptr<const RecordData>>(&v_)) return (*r)->fields;
  WrongKind("record");
}

const std::string& Value::TypeName() const {
  if (auto* r = std::get_if<std::shared_ptr<const RecordData>>(&v_)) return (*r)->type;
  WrongKind("record");
}

// A map entry that holds null gives a pointer to a null value; only a missing one gives nullptr.
const Value* Value::Find(std::string_view name) const {
  if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v_)) {
    auto it = (*m)->find(name);
    return it == (*m)->end() ? nullptr : &it->second;
  }
  if (auto* r = std::get_if<std::shared_ptr<const RecordData>>(&v_)) {
    // Searched in order, so of two fields with the same name the first is found.
    for (const auto& [field, value] : (*r)->fields)
      if (field == name) return &value;
  }
  return nullptr;
}

namespace {

// Calls itself once per level of nesting. Strings get no quotes, so a list of "a b" and a list of
// "a" and "b" both come out as [a b].
void Append(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += fmt::format("{}", v.AsInt());
      return;
    case Value::Kind::kFloat:
      out += base::FormatFloatG(v.AsFloat());
      return;
    case Value::Kind::kString:
      out += v.AsString();
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        Append(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        Append(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kRecord: {
      out += '{';
      bool first = true;
      for (const auto& [name, e] : v.AsFields()) {
        if (!first) out += ' ';
        first = false;
        Append(out, e);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  Append(out, v);
  return out;
}

}  // namespace quav::prompt
