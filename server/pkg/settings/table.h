// Table settings: a map from a name to a record of the declaring module's type, read only from
// the configuration, JSON in and out through the small-record codec (base/record_json.h): the
// record type declares its members once (kJsonMembers).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/record_json.h"
#include "server/pkg/settings/settings.h"

namespace quav::settings {

namespace internal {
[[noreturn]] void NotThisTable(std::string_view what);
[[noreturn]] void WrongTable(const Value& v);

// How table records are read: member names also match without regard to case, a member that the
// record does not declare is refused.
inline constexpr base::record_json::ReadOptions kTableRead{.fold_names = true, .root = "the table"};
}  // namespace internal

// Reads a table of T from JSON: only the first value of the text; null gives the table none.
template <class T>
TableValue DecodeTable(std::string_view text) {
  base::json::Reader r(text);
  if (r.Peek() == base::json::Token::kNull) {
    r.Next();
    return TableValue::Of<T>(nullptr);
  }
  auto map = std::make_shared<std::map<std::string, T>>();
  base::record_json::Read(r, *map, "", internal::kTableRead);
  return TableValue::Of<T>(std::move(map));
}

// Writes a table of T as compact JSON; none is null, an empty table {}.
template <class T>
std::string EncodeTable(const SettingValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "null";
  const TableValue* table = std::get_if<TableValue>(&value);
  if (table == nullptr || !table->Holds<T>()) internal::NotThisTable("encode");
  const std::map<std::string, T>* map = table->Map<T>();
  if (map == nullptr) return "null";
  return base::record_json::Encode(*map);
}

// A table setting of records of type T; its default may be none (std::nullopt).
template <class T, class... Opts>
Field Table(std::string key, std::optional<std::map<std::string, T>> def, Opts&&... opts) {
  std::shared_ptr<const std::map<std::string, T>> map;
  if (def) map = std::make_shared<const std::map<std::string, T>>(std::move(*def));
  Field f = internal::NewField(std::move(key), Kind::kTable, TableValue::Of<T>(std::move(map)),
                               internal::Options(std::forward<Opts>(opts)...));
  f.decode = [](std::string_view text) -> SettingValue { return DecodeTable<T>(text); };
  f.encode = [](const SettingValue& v) { return EncodeTable<T>(v); };
  return f;
}

// The table setting's map; empty for the table none. Stops the program for a setting that was
// not resolved or that holds another type.
template <class T>
const std::map<std::string, T>& TableOf(const Resolved& resolved, const Module& module,
                                        std::string_view key) {
  const Value& v = resolved.Must(module, key);
  const TableValue* table = std::get_if<TableValue>(&v.V);
  if (table == nullptr || !table->Holds<T>()) internal::WrongTable(v);
  static const std::map<std::string, T> kNone;
  const std::map<std::string, T>* map = table->Map<T>();
  return map == nullptr ? kNone : *map;
}

}  // namespace quav::settings
