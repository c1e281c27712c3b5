// What the host gives a session's run besides the harness: its own MCP tool server, the
// plugins' tool servers, the tools the agent may call without asking and the standing
// instructions (Assist); and the carry of the session module's old folder-trust decisions onto
// the hosted agents (CarryFolderTrust).
//
// The modules these reach (secretary, plugin, agent, the MCP tool profiles) come as optional
// functions or faces: without one, its part is left out, as for a host that does not build it.
// The secretary's and the plugins' faces are read where the session module keeps what it is
// handed of the modules built after it.
//
// The quav tool server is given to an ordinary session when the program knows its own path. The
// carry of folder-trust decisions empties the old table only once every decision was carried.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/daemon/preamble.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/service/later.h"
#include "app/port/plugin.h"
#include "app/port/secretary.h"

namespace quav::api {
struct HostedAgent;
}  // namespace quav::api

namespace quav::base {
class Context;
}  // namespace quav::base

namespace quav::port {
class TrustCarryAgents;
}  // namespace quav::port

namespace quav::session::service {
class Service;
}  // namespace quav::session::service

namespace quav::daemon {

// The MCP tool server the host registers for a session's harness.
inline constexpr std::string_view kToolServerName = "quav";

struct AssistSources {
  // The program's own executable; empty: no session gets the host's tools.
  std::string Self{};
  // host.socket, read at each call.
  std::function<std::string()> Socket{};
  // The secretary module's launch choices for a purpose (Secretary) and the plugin module's
  // tools (PluginTools), as handed over; either none without its module, and both without this.
  const session::service::LaterFaces* Later = nullptr;
  // The MCP tool profiles' tools that run without asking, sorted (the profile "session").
  // Absent until the MCP tool table is built: then the agent asks for every tool.
  std::function<std::vector<std::string>(std::string_view profile)> Allowed{};
  // What the preamble reads.
  PreambleSources Preamble{};
};

// The help for a session's run; none when it gets none (the secretary's session without a
// secretary module or its choices, another purpose, or no program path of our own). Never throws
// for a missing module.
std::optional<session::harness::Assist> Assist(const AssistSources& src,
                                               const session::model::Session& s);

// Moves the session module's folder-trust decisions onto the hosted agents: every claude or codex
// agent whose working folder the table distrusts for its harness's adapter is set to distrust,
// then the table is emptied. Nothing without a harness table or an agent module. Throws the first
// failure; what was carried stays carried and the table is then kept.
void CarryFolderTrust(const base::Context& ctx, session::service::Service& sessions,
                      port::TrustCarryAgents* agents, session::harness::Table* table);

}  // namespace quav::daemon
