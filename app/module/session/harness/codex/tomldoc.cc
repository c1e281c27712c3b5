// The reader bounds what reaches toml++.
#include "app/module/session/harness/codex/tomldoc.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "plydoc/parse.h"

namespace quav::session::harness::codex {

std::optional<toml::table> readTOML(std::string_view text, int64_t* line) {
  if (line != nullptr) *line = 0;
  // Checked on the raw text, before the parser builds or walks anything nested that deep. This
  // refusal names no line, so line keeps the 0 set above.
  if (plydoc::tomlNestingBound(text) > 2 * plydoc::kMaxDepth) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (line != nullptr) *line = static_cast<int64_t>(e.source().begin.line);
    return std::nullopt;
  }
}

}  // namespace quav::session::harness::codex
