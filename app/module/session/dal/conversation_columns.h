// How the conversation rows (turns, messages, requests) keep empty and absent values: NULL
// wherever the column allows it, read back as empty, zero or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/internal/store/store.h"
#include "base/time.h"

namespace quav::session::dal::columns {

// An empty text as NULL. The argument borrows the text: keep it alive for the statement.
inline store::Arg EmptyNull(const std::string& s) {
  return s.empty() ? store::Arg(nullptr) : store::Arg(s);
}

// A zero count as NULL.
inline store::Arg ZeroNull(int64_t n) { return n == 0 ? store::Arg(nullptr) : store::Arg(n); }

// An absent text as NULL; a present one as itself, even when empty.
inline store::Arg NullS(const std::optional<std::string>& s) {
  return s ? store::Arg(*s) : store::Arg(nullptr);
}

// An absent time as NULL, else epoch milliseconds.
inline store::Arg NullT(const std::optional<base::Time>& t) {
  return t ? store::Arg(base::UnixMilli(*t)) : store::Arg(nullptr);
}

inline std::optional<std::string> OptS(const store::Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  return row.Text(col);
}

inline std::optional<base::Time> OptT(const store::Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  return base::FromUnixMilli(row.Int64(col));
}

inline base::Time Tm(const store::Row& row, int col) { return base::FromUnixMilli(row.Int64(col)); }

}  // namespace quav::session::dal::columns
