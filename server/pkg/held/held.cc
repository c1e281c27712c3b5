#include "server/pkg/held/held.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace quav::held {
namespace {

// An optional sign, then decimal digits, within the signed 64-bit range.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" but not a "+".
  std::string_view number = s.front() == '+' ? digits : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Write(const Marks& marks) {
  // std::map orders its keys as unsigned bytes already.
  std::string out;
  for (const auto& [kind, mark] : marks) {
    if (!out.empty()) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}={}", kind, mark);
  }
  return out;
}

Marks Read(std::string_view text) {
  Marks marks;
  if (text.empty()) return marks;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) throw base::Error(ErrHeld);
    std::optional<int64_t> mark = ParseDecimal(piece.substr(eq + 1));
    if (!mark || *mark < 0) throw base::Error(ErrHeld);
    if (!marks.emplace(std::string(piece.substr(0, eq)), *mark).second) {
      throw base::Error(ErrHeld);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return marks;
}

}  // namespace quav::held
