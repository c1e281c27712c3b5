// How the copy's listings read a request's limit and cursor, so that every listing refuses the
// same bad ones in the same words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/pkg/cursor/cursor.h"

namespace quav::records::service {

// The most items one page of a listing holds.
inline constexpr int32_t kPageMost = 500;

// The limit a request gives, or `otherwise` when it gives none; refused outside 1 to 500.
inline int32_t LimitOf(const std::optional<int32_t>& limit, int32_t otherwise) {
  if (!limit) return otherwise;
  if (*limit < 1 || *limit > kPageMost) throw fail::RecordsLimit1To500OutOfRange();
  return *limit;
}

// The cursor a request gives, read by `read`; none when it gives none. A cursor that does not read
// is the request's fault.
template <class C>
std::optional<C> CursorOf(const std::optional<std::string>& text, C (*read)(std::string_view)) {
  if (!text || text->empty()) return std::nullopt;
  try {
    return read(*text);
  } catch (const base::Error&) {
    throw fail::RecordsCursorBad(std::string(cursor::ErrCursor.text));
  }
}

}  // namespace quav::records::service
