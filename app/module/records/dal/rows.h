// What the records statements share: what a query's first row reads as, its first body, and
// each of its bodies, borrowed.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/records/dal/record.h"

namespace quav::records::dal::internal {

// What read makes of the row a query finds (of its last, when it finds more); none when it finds
// none.
template <class Read>
auto First(store::Tx& tx, std::string_view sql, std::initializer_list<store::Arg> args, Read read)
    -> std::optional<decltype(read(std::declval<const store::Row&>()))> {
  std::optional<decltype(read(std::declval<const store::Row&>()))> out;
  tx.Query(sql, args, [&](const store::Row& r) { out = read(r); });
  return out;
}

// A row's first column as an integer, as a text.
inline int64_t Int0(const store::Row& r) { return r.Int64(0); }
inline std::string Text0(const store::Row& r) { return r.Text(0); }

// The first row's body (column 0); none when the query finds no row.
inline std::optional<std::string> FirstBody(store::Tx& tx, std::string_view sql,
                                            std::initializer_list<store::Arg> args) {
  return First(tx, sql, args, [](const store::Row& r) { return r.Bytes(0); });
}

// Each row's body (column 0), borrowed for the call.
inline void Bodies(store::Tx& tx, std::string_view sql, std::initializer_list<store::Arg> args,
                   const BodyFunc& fn) {
  tx.Query(sql, args, [&](const store::Row& r) { fn(r.View(0)); });
}

}  // namespace quav::records::dal::internal
