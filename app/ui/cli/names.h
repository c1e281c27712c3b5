// Names resolved through the host, and work on another of the person's devices: project names and
// organization slugs turned into ids before a route command is sent, and the not-found hooks that
// send a change through the account server to the device where the agent or session lives.
//
// Project names are matched case-folded, active projects before archived, read 500 a page; a cursor
// that comes back unchanged ends the paging. The not-found hooks name the device in the result's
// hostedOn or at.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/cli/command.h"
#include "app/ui/cli/fields.h"
#include "base/context.h"

namespace quav::api {
struct AgentCard;
enum class SessionOpKind : int64_t;
}  // namespace quav::api

namespace quav::client {
class Client;
}  // namespace quav::client

namespace quav::cli {

// An id looked up by name: the id, or the exit code and failure of the lookup.
struct lookup {
  std::string id;
  int code = 0;
  std::exception_ptr err;
};

// The command's project flag (command::projectFlag) when the request has it set, as a path field
// where the command wants one; nothing otherwise.
std::optional<std::string> serverProjectRef(const command& c, const fieldSet& fs);

// The id of the person's project of that name (case ignored), active projects before archived.
lookup resolveServerProject(const base::Context& ctx, const client::Client& c,
                            const std::string& name);
// The id of the person's organization of that slug (case ignored).
lookup resolveOrg(const base::Context& ctx, const client::Client& c, const std::string& slug);

// An agent of the signed-in account that another of its devices serves: its card and the name of
// the serving device (its id when it has no name). No card: no such agent.
struct remoteAgent {
  std::shared_ptr<api::AgentCard> card;
  std::string device;
};

// The card of the person's own agent of exactly that name that another device serves. Nothing
// when the account's status cannot be read or it is signed out; throws the listing's failure.
remoteAgent findRemoteAgentCard(const base::Context& ctx, const client::Client& c,
                                const std::string& name);

// The not-found hook of a session operation (ARCHIVE, UNARCHIVE or SHUTDOWN) that sends it to the
// device that hosts the session; the result keeps the account server's answer and says in `at`
// where it went. It applies to a shutdown that names no run and a move that names no expected
// version; otherwise, and for a session on no other device, it throws the host's failure again.
// A request without a command id gets "cli-" and the nanoseconds of the context's clock.
notFoundHook fallbackElsewhere(api::SessionOpKind kind);

// The not-found hooks of agent edit, pause, resume and delete, by their words ("agent edit"...),
// made once: for the person's own agent that another device serves, the same request goes through
// the account server and the result names that device in `hostedOn`; otherwise the host's failure
// is thrown again. The command id is made as for fallbackElsewhere.
const std::map<std::string, notFoundHook, std::less<>>& agentFallbacks();

}  // namespace quav::cli
