/*
 * Turns protocol JSON into plain strings and builds the answers to a permission request. The
 * functions that take raw text parse it and pass the value to their Of counterparts, so both forms
 * follow the same rules. Content that does not parse or has the wrong shape gives an empty string.
 */
#include "app/module/session/harness/internal/acp/acp.h"

#include <optional>
#include <vector>

#include "app/module/session/harness/internal/rpcjson/members.h"
#include "base/utf8.h"

namespace quav::session::harness::acp {

namespace {

using rpcjson::Json;

// Names as the JSON-RPC programs' lines are read.
constexpr members::Names kNames = members::Names::kFoldAscii;

}  // namespace

const Json& CancelledOutcome() {
  // Parsed once, on the first call, and kept from then on, so callers may hold the reference.
  static const Json outcome = *rpcjson::Parse(kCancelledOutcome);
  return outcome;
}

Json SelectedOutcome(const std::string& option) {
  return Json{{"outcome", {{"optionId", option}, {"outcome", "selected"}}}};
}

std::string RequestID(std::string_view raw) {
  std::optional<Json> j = rpcjson::Parse(raw);
  if (j && j->is_string()) return "s:" + j->get<std::string>();
  // Text that does not parse also ends here, and numbers keep their spelling: 7 and 7.0 give
  // different keys.
  return "n:" + std::string(raw);
}

std::string ContentTextOf(const Json& block) {
  if (!block.is_object()) return {};
  std::optional<std::string> type = members::TextOrNone(block, "type", kNames);
  std::optional<std::string> text = members::TextOrNone(block, "text", kNames);
  if (!type || !text || *type != "text") return {};
  return *text;
}

std::string ContentText(std::string_view block) {
  std::optional<Json> j = rpcjson::Parse(block);
  return j ? ContentTextOf(*j) : std::string();
}

std::string ContentsTextOf(const Json& list) {
  if (!(list.is_array() || list.is_null())) return {};
  std::vector<std::string> texts;
  for (const auto& item : list) {
    if (!item.is_object() && !item.is_null()) return {};
    if (item.is_null()) continue;
    std::optional<std::string> type = members::TextOrNone(item, "type", kNames);
    // Drops the whole list, texts already gathered included, while an element of another type is
    // merely skipped.
    if (!type) return {};
    if (*type != "content") continue;
    const Json* content = rpcjson::Member(item, "content");
    if (!content) continue;
    std::string text = ContentTextOf(*content);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  std::string out;
  for (const auto& t : texts) {
    // Empty texts were left out above, so out is empty only before the first one.
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

std::string ContentsText(std::string_view list) {
  std::optional<Json> j = rpcjson::Parse(list);
  return j ? ContentsTextOf(*j) : std::string();
}

std::string FirstLine(std::string_view text) {
  // Trimmed first, since a leading blank line would otherwise give an empty result.
  text = base::TrimUnicodeSpace(text);
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace quav::session::harness::acp
