/*
 * Reads times and raw values out of a JSON record while the caller's reader moves past them.
 */
#include "app/module/session/harness/internal/jsonl/members.h"

#include <chrono>
#include <optional>

namespace quav::session::harness::jsonl {

base::Time Stamp(std::string_view text) {
  std::optional<base::Time> t = base::ParseRFC3339(text);
  if (!t) return {};
  const auto day = std::chrono::floor<std::chrono::days>(*t);
  // The year is taken in UTC, so 2000-01-01T00:30:00+01:00 still falls in 1999 and gives the zero
  // time.
  if (std::chrono::year_month_day(day).year() < std::chrono::year(2000)) return {};
  return *t;
}

void Stamp(base::json::Reader& r, base::Time& out) {
  if (r.Peek() != base::json::Token::kString) {
    r.SkipValue();
    return;
  }
  r.Next();
  out = Stamp(r.Str());
}

std::string_view Raw(base::json::Reader& r, std::string_view text) {
  r.Peek();
  size_t from = r.Offset();
  // No JSON value begins with these bytes, so skipping them loses nothing.
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t' || text[from] == '\n' ||
                                text[from] == '\r' || text[from] == ':')) {
    ++from;
  }
  r.SkipValue();
  return text.substr(from, r.Offset() - from);
}

}  // namespace quav::session::harness::jsonl
