// Names resolved through the host, and work on another of the person's devices: project names and
// organization slugs turned into ids before a route command is sent, and the not-found hooks that
// send a change through the account server to the device where the agent or session lives.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/cli/command.h"
#include "app/ui/cli/fields.h"
#include "base/context.h"

namespace quav::api {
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

// The flag of the command that names a project by id or name, when it has one that is set.
std::optional<std::string> serverProjectRef(const command& c, const fieldSet& fs);

// The id of the person's project of that name (case ignored), active projects before archived.
lookup resolveServerProject(const base::Context& ctx, const client::Client& c,
                            const std::string& name);
// The id of the person's organization of that slug (case ignored).
lookup resolveOrg(const base::Context& ctx, const client::Client& c, const std::string& slug);

// The not-found hook of a session operation (ARCHIVE, UNARCHIVE or SHUTDOWN) that sends it to the
// device that hosts the session.
notFoundHook fallbackElsewhere(api::SessionOpKind kind);

// The not-found hooks of agent edit, pause, resume and delete, by their words ("agent edit"...),
// made once.
const std::map<std::string, notFoundHook, std::less<>>& agentFallbacks();

}  // namespace quav::cli
