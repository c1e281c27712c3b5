#include "app/module/session/harness/internal/jsonl/members.h"

#include <chrono>
#include <optional>

namespace quav::session::harness::jsonl {

base::Time Stamp(std::string_view text) {
  std::optional<base::Time> t = base::ParseRFC3339(text);
  if (!t) return {};
  const auto day = std::chrono::floor<std::chrono::days>(*t);
  if (std::chrono::year_month_day(day).year() < std::chrono::year(2000)) return {};
  return *t;
}

}  // namespace quav::session::harness::jsonl
