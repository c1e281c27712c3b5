// The answers of the adapter's own query commands, worded from the program's control responses.
// Every renderer is a pure function of the response bytes: a response that is not a JSON object,
// or a member of another shape, reads as empty, false or zero, so it never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quav::session::harness::claude {

// One tool server as the program's "mcp_status" response lists it ("mcpServers").
struct McpServer {
  std::string Name;
  std::string Status;  // "connected", "needs-auth", "disabled" or another word of the program
  std::string Error;
  std::string Scope;  // read, never shown
  int64_t Tools = 0;  // the number of its tools
  bool operator==(const McpServer&) const = default;
};

// The servers of an mcp_status response. Throws a base::Error beginning "claude: " when the
// response is not an object, or its list or an entry has the wrong shape.
std::vector<McpServer> decodeServers(std::string_view response);

std::string renderStatus(std::string_view response);
std::string renderMemory(std::string_view response);
std::string renderSkills(std::string_view response);
std::string renderHooks(std::string_view response);
std::string renderPermissions(std::string_view response);
// Cut to at most 60000 bytes (at a line end where there is one) with a closing sentence.
std::string renderDiff(std::string_view response);
std::string renderPlan(std::string_view response);
std::string renderServers(const std::vector<McpServer>& servers);

// The text of a failed control request as an answer: the program's refusal, a passed deadline,
// or any other failure.
std::string refused(const std::string& subtype, const std::exception& e);

// ---- responses as JSON ----

// The response as JSON, its members read with the lenient readings of members.h; a discarded
// value when it does not parse.
nlohmann::json responseOf(std::string_view response);
// A count of a response, as these answers have always been read: members::Int, save that an
// integer above int64 is taken modulo 2^64 and a double at or beyond 9.2e18 either way is held at
// that end of int64.
int64_t countOf(const nlohmann::json& o, std::string_view key);

// The JSON text of a control request's fields; a text that is not valid UTF-8 has its bad bytes
// replaced, so that no input of a person makes the request unwritable.
std::string requestFields(const nlohmann::json& fields);

// The text cut to `limit` characters (code points): when longer, its first limit - 1 and "…".
std::string clipRunes(std::string_view text, size_t limit);

}  // namespace quav::session::harness::claude
