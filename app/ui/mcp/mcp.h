// The MCP server: the role `quav mcp --profile P` plays for one harness. It speaks JSON-RPC 2.0 on
// its standard input and output, one JSON object a line, and offers the tools of one profile
// (session, person or secretary), each of which carries a call out as calls of the resident host
// through the host client. It keeps nothing between calls but its tool table.
//
//   mcp::Serve(ctx, STDIN_FILENO, STDOUT_FILENO, "session", session_id, client, 30 *
//   base::kSecond);
//
// The lines are read one after another and ping, initialize and tools/list answered as they
// come; each tools/call is carried out by the thread that read it while a task of the server's
// reads on, 32 at most at once (one more is refused until one has been answered), so that a
// ping or a cancellation is read while a long call runs. The host is called over a connection
// kept from one call to the next (Client::KeptAlive). A
// notifications/cancelled ends the call of its requestId, whose answer is then not written. Every
// answer is one line written in one write, never two at once. Lines end in LF, a CR before it
// dropped, and a last line without LF counts. A line that is no request the server carries out is
// answered with a JSON-RPC error: -32700 when it is not one JSON value, -32600 when it is none of
// a request's shape (a batch among them) or longer than 8 MiB (read past, never held whole), with
// its id when one can be read, else null; the run goes on. A notification is read and dropped. On
// initialize the server agrees to the protocol version asked when it speaks it, else to another
// it speaks. Writing to a reader that went away is a write failure, never a signal. The run
// context's end is noticed while the loop waits for a line, too.
//
// Inside (the package's own headers): tool.h (the tool record, the call's handle and arguments,
// the readers and raw calls), wire.h (framing and JSON), danger.h (the approval hold), keptout.h
// (kept out of memory), person_names.h (people named in answers), peers.h (the peer sessions and
// the wait); the tool groups are session.cc, peers.cc and wait.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace quav::client {
class Client;
}  // namespace quav::client

namespace quav::mcp {

// Serves the profile's tools on the descriptors until the input ends (then it returns). The
// profile empty: "session" when a session id is given, else "person". The session id is trimmed;
// the limit bounds each call (30 s when zero or less). Throws base::Error "no tool profile %q: one
// of session, person, secretary" for an unknown profile before reading anything, the read's or the
// write's failure that ended the run, or the context's failure once it ended. At the input's end
// it waits for the calls still running and writes their answers; a failure or the context's end
// cancels them.
void Serve(const base::Context& ctx, int in, int out, const std::string& profile,
           const std::string& session, const client::Client& client, base::Duration limit);

// Throws what Serve throws for an unknown profile; nothing for a known one (or an empty name).
void CheckProfile(const std::string& profile);

// The names of the secretary profile's tools of that group, or of all its tools when the group is
// empty, sorted by byte value.
std::vector<std::string> Names(std::string_view group);

// For "session": the names of its tools that the harness runs without asking, sorted by byte
// value; empty for any other profile.
std::vector<std::string> Allowed(std::string_view profile);

}  // namespace quav::mcp
