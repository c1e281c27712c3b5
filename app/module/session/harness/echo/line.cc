/*
 * Encodes and decodes through Line's kJsonMembers table, so a member added there needs no change
 * here; only base::Error becomes an empty result.
 */
#include "app/module/session/harness/echo/line.h"

#include "base/error.h"
#include "base/record_json.h"

namespace quav::session::harness::echo {

std::string EncodeLine(const Line& line) { return base::record_json::Encode(line); }

std::optional<Line> DecodeLine(std::string_view text) {
  try {
    return base::record_json::Decode<Line>(text, {.skip_unknown = true});
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace quav::session::harness::echo
