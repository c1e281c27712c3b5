// Inside the MCP server: the tool record, the handle a call gets and the call's arguments with
// their readers; the profiles; the command ids tools make up; the raw host calls; and the
// conversions of answers and failures every tool relies on.
//
// A tool refuses with a plain sentence (a base::Error) that names what to give; a refusal that
// must read like the host's is a client::Error made by hostError. Readers refuse before anything
// is sent to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/ui/mcp/wire.h"
#include "base/ascii.h"
#include "base/context.h"
#include "base/duration.h"
#include "server/api/model/common.h"

namespace quav::mcp {

// The handle a call gets: the host client (for a held tool, a copy carrying the hold hook), this
// session's id (trimmed; empty outside a session) and whether the profile is the secretary's.
struct conn {
  std::shared_ptr<const client::Client> Client{};
  std::string session{};
  bool secretary = false;
};

// A call's arguments: the `arguments` object (an empty one when it was missing or no object). A
// member that is JSON null counts as absent for every reader.
class Args {
 public:
  explicit Args(const Json& arguments);

  // The member of that name, exactly; null when absent or JSON null.
  const Json* get(std::string_view name) const;
  // Whether the member is there at all, JSON null included.
  bool has(std::string_view name) const;

  // A string trimmed; a number's integer part (truncated toward zero) as decimal text; anything
  // else the empty string.
  std::string str(std::string_view name) const;
  // str, refused "%s is required" when empty.
  std::string need(std::string_view name) const;
  // Absent or null: def, as it is. A whole number from lo to hi: that number. Anything else is
  // refused "%s must be a whole number, %d to %d".
  int64_t Int(std::string_view name, int64_t def, int64_t lo, int64_t hi) const;
  // A list's strings that are not blank, trimmed, in order; a string that is not blank as a list
  // of one; anything else an empty list.
  std::vector<std::string> strs(std::string_view name) const;
  // The argument `card`: empty for none; an object's compact JSON; a string that is not blank
  // and holds one JSON value, exactly as given; anything else refused "card: an Adaptive Card as
  // a JSON object".
  std::string card() const;

 private:
  const Json& j_;
};

using ToolFn = std::function<Json(const base::Context&, const conn&, const Args&)>;

// One MCP tool.
struct Tool {
  std::string Name{};
  std::string Group{};
  std::string Description{};
  Json Schema{};
  bool Unasked = false;
  ToolFn call{};
};

// The profile's tools in order; empty for a name that is no profile, and for the profiles whose
// groups are not built yet.
std::vector<Tool> Tools(std::string_view profile);
// Whether the name is a profile's: session, person or secretary.
bool KnownProfile(std::string_view profile);
// The tool, refused "this tool runs only inside a quav session" without a session id.
Tool ownSession(Tool tool);

// The tool groups (session.cc, peers.cc).
std::vector<Tool> sessionTools(std::string_view profile);
std::vector<Tool> peerTools(std::string_view profile);
// The secretary's changes to Projects and Subjects, and start_chat (core.cc).
std::vector<Tool> coreTools();
// message_session, then the peer tools (messages.cc).
std::vector<Tool> messageTools(std::string_view profile);
// What message_session and the secretary's send do: the message to that session's agent, and
// the answer that tells what came of it.
Json messageSession(const base::Context& ctx, const conn& c, const std::string& session,
                    const std::string& text, bool reply_wanted);
// recall_memory, read_memory and recall_device_memory, as the person has them (person.cc).
std::vector<Tool> personTools();
// The sessions tool (sessions.cc) and the secretary's other read tools, read to inbox (tools.cc).
Tool sessionsTool();
std::vector<Tool> secretaryReadTools();
// draft_flow, run_flow, take_on, hand_back, start_session, send, shutdown, archive, unarchive,
// follow, mark, draft_handover and respond (moves.cc).
std::vector<Tool> secretaryMoveTools();
// The secretary's tools, whole and in order, before its automation tools (profiles.cc).
std::vector<Tool> secretaryTools();

// The schema of a tool's input: an object with those properties (and those required).
Json Schema(Json properties, std::vector<std::string> required = {});
// One property of a schema.
Json Prop(std::string_view type, std::string_view description);

// Fills buf with n bytes of the system's random source; throws its failure. getrandom(2) unless
// a test put another in place.
using RandomSource = std::function<void(void* buf, size_t n)>;
void FillRandom(void* buf, size_t n);
// Puts a source in place (none: getrandom again); for tests.
void SetRandomSourceForTesting(RandomSource source);

// The prefix and 16 lowercase hex digits of 8 random bytes.
std::string commandID(std::string_view prefix);
// The write meta of a typed write: the argument `command_id` when given, else "mcp-" and 32
// lowercase hex digits of 16 random bytes.
std::shared_ptr<api::WriteMeta> writeCommand(const Args& args);

// The raw calls: POST of the body with a new write_meta ("mcp-" and 16 hex digits), and GET with
// the query; the host's answer as a JSON object, people named in it (person_names.h).
Json post(const base::Context& ctx, const conn& c, std::string_view path, Json body);
Json get(const base::Context& ctx, const conn& c, std::string_view path,
         const client::Query& query);

// An enumeration value's name in lower case ("<unset>" for a number without one).
template <class E>
std::string lower(E value) {
  // Unqualified, so that the enumeration's own String is found where it is instantiated.
  return base::AsciiLower(String(value));
}

// A host refusal as the agent reads it: the code's name in lower case with blanks for
// underscores, ": " and the message, and " (field)" when it names one.
std::string describe(const client::Error& e);
// The text a failure shows: describe of a host refusal in its chain, else its own text.
std::string errText(const std::exception& e);
// The tool content of an answer, or of a failure when there is one.
Json result(const Json& answer, const std::exception_ptr& failure);

// A refusal worded as the host's: the code, the field and the message, nothing else.
client::Error hostError(api::Code code, std::string field, std::string message);
// A host refusal with that code in the failure's chain.
bool isCode(const std::exception& e, api::Code code);
// A lookup's "not there": NOT_FOUND or FAILED_PRECONDITION.
bool notFound(const std::exception& e);

// The server loop over a tool list of its own (Serve's, and tests'): the tools in order, the conn
// every call shares, the initialize answer's instructions and the call limit.
void serveTools(const base::Context& ctx, int in, int out, std::vector<Tool> tools, conn shared,
                std::string instructions, base::Duration limit);

// The refusal of every session-bound tool outside a session.
inline constexpr std::string_view kOnlyInSession = "this tool runs only inside a quav session";

}  // namespace quav::mcp
