// Pieces of the Agent Client Protocol that the Kimi and dsh runs share: keys for JSON-RPC ids,
// the text of content blocks, and the answer that cancels a permission request.
#pragma once

#include <string>
#include <string_view>

namespace quav::session::harness::acp {

// The answer a run sends to a permission request it cancels: on an interrupt, and for one it
// cannot hold for the person.
inline constexpr std::string_view kCancelledOutcome = R"({"outcome":{"outcome":"cancelled"}})";

// A map key for a JSON-RPC id given as raw JSON: "s:" and the value of a string id, "n:" and the
// raw text of anything else, so that 7 and "7" differ.
std::string RequestID(std::string_view raw);

// The text of one content block of type "text"; empty for anything else.
std::string ContentText(std::string_view block);

// The texts of a tool call's contents (the elements of type "content"), joined with newlines;
// empty when the list does not read.
std::string ContentsText(std::string_view list);

// The text trimmed, up to its first newline.
std::string FirstLine(std::string_view text);

}  // namespace quav::session::harness::acp
