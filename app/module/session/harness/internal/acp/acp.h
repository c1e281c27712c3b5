// Pieces of the Agent Client Protocol that the Kimi and dsh runs share: keys for JSON-RPC ids,
// the text of content blocks, and the answers to a permission request.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "app/module/session/harness/internal/rpcjson/rpcjson.h"

namespace quav::session::harness::acp {

// The answer a run sends to a permission request it cancels: on an interrupt, and for one it
// cannot hold for the person.
inline constexpr std::string_view kCancelledOutcome = R"({"outcome":{"outcome":"cancelled"}})";
// The same as a value.
const rpcjson::Json& CancelledOutcome();
// The answer to a permission request that selects one of its options.
rpcjson::Json SelectedOutcome(const std::string& option);

// A map key for a JSON-RPC id given as raw JSON: "s:" and the value of a string id, "n:" and the
// raw text of anything else, so that 7 and "7" differ.
std::string RequestID(std::string_view raw);

// The text of one content block of type "text"; empty for anything else. Member names match
// without regard to case.
std::string ContentText(std::string_view block);
std::string ContentTextOf(const rpcjson::Json& block);
// Taken only by a parsed value itself, so that a text never converts to one.
template <class J>
requires std::same_as<J, rpcjson::Json> std::string ContentText(const J& block) {
  return ContentTextOf(block);
}

// The texts of a tool call's contents (the elements of type "content"), joined with newlines;
// empty when the list does not read. Member names match without regard to case.
std::string ContentsText(std::string_view list);
std::string ContentsTextOf(const rpcjson::Json& list);
template <class J>
requires std::same_as<J, rpcjson::Json> std::string ContentsText(const J& list) {
  return ContentsTextOf(list);
}

// The text trimmed, up to its first newline.
std::string FirstLine(std::string_view text);

}  // namespace quav::session::harness::acp
