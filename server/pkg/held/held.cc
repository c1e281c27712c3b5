/*
 * Converts between a map of marks and its one-line text. Write checks neither kinds nor marks, so
 * the caller must keep to the rules of Marks for Read to take the text back. Read checks each
 * piece as it goes and throws at the first bad one, so a partly read set is never returned.
 */
#include "server/pkg/held/held.h"

#include <fmt/format.h>

#include <optional>

#include "base/number.h"

namespace quav::held {
namespace {}  // namespace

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
    std::optional<int64_t> mark = base::ParseDecimal<int64_t>(piece.substr(eq + 1));
    if (!mark || *mark < 0) throw base::Error(ErrHeld);
    if (!marks.emplace(std::string(piece.substr(0, eq)), *mark).second) {
      throw base::Error(ErrHeld);
    }
    if (comma == std::string_view::npos) break;
    // A comma at the very end leaves an empty text, and the next round refuses that for its
    // missing "=".
    text.remove_prefix(comma + 1);
  }
  return marks;
}

}  // namespace quav::held
