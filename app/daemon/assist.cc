/*
 * Assist puts together what a run gets from whichever module faces can be held at that moment, and
 * CarryFolderTrust turns stored distrust into settings on agents. The session's purpose picks the
 * path: the secretary's choices are copied over, while an ordinary session gets the host's tool
 * server, one more server per plugin tool and a preamble. The two functions share no state.
 */
#include "app/daemon/assist.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/model/model.h"
#include "app/module/session/service/service.h"
#include "app/port/agent.h"
#include "base/context.h"
#include "server/api/model/agent.h"

namespace quav::daemon {

std::optional<session::harness::Assist> Assist(const AssistSources& src,
                                               const session::model::Session& s) {
  namespace harness = session::harness;
  const session::service::LaterFaces* later = src.Later;
  if (s.Purpose == "secretary") {
    std::optional<port::SecretaryAssist> sec;
    // Hold can come back empty even when later is set, so sec stays empty both without a secretary
    // and when the secretary has no choices.
    if (const port::Held<port::SessionSecretary> secretary =
            later != nullptr ? later->Secretary.Hold() : port::Held<port::SessionSecretary>()) {
      sec = secretary->AssistFor(s.Purpose);
    }
    if (!sec) return std::nullopt;
    harness::Assist a;
    if (!sec->ToolServer.empty()) {
      a.Tools.Name = std::string(kToolServerName);
      a.Tools.Command = sec->ToolServer;
      a.Tools.Env["QUAV_SESSION"] = s.ID;
      // Runs after the session id is set, so a QUAV_SESSION in ToolEnv replaces s.ID.
      for (const auto& [k, v] : sec->ToolEnv) a.Tools.Env[k] = v;
    }
    a.Allow = sec->Allow;
    a.Instructions = sec->Instructions;
    a.Model = sec->Model;
    a.Effort = sec->Effort;
    a.Profile = sec->Profile;
    a.Mode = sec->Mode;
    a.Unavailable = sec->Unavailable;
    // Told through the lent face, so that a secretary that has closed is told nothing.
    if (sec->Started) {
      // Captures the pointer later, not the held secretary, so the LaterFaces must outlive this
      // callback. It is not null here, since sec is filled only through it.
      a.Started = [later, started = std::move(sec->Started)](const std::string& runtime_id) {
        if (const port::Held<port::SessionSecretary> held = later->Secretary.Hold()) {
          started(runtime_id);
        }
      };
    }
    return a;
  }
  if (!s.Purpose.empty() || src.Self.empty()) return std::nullopt;

  harness::Assist a;
  a.Tools.Name = std::string(kToolServerName);
  a.Tools.Command = {src.Self, "mcp", "--profile", "session"};
  a.Tools.Env["QUAV_SOCKET"] = src.Socket ? src.Socket() : std::string();
  a.Tools.Env["QUAV_SESSION"] = s.ID;
  std::vector<std::string> given;
  std::vector<port::PluginTool> plugins;
  if (const port::Held<port::PluginTools> tools =
          later != nullptr ? later->PluginTools.Hold() : port::Held<port::PluginTools>()) {
    plugins = tools->Tools();
  }
  // The held face is already released here; the moves empty only the local list.
  for (port::PluginTool& t : plugins) {
    if (!t.Instructions.empty()) given.push_back(std::move(t.Instructions));
    a.More.push_back(harness::ToolServer{.Name = std::move(t.Name),
                                         .Command = std::move(t.Command),
                                         .Env = {},
                                         .Bypass = std::move(t.BypassEnv)});
  }
  if (src.Allowed) a.Allow = src.Allowed("session");
  a.Instructions = Preamble(src.Preamble, given, s);
  return a;
}

void CarryFolderTrust(const base::Context& ctx, session::service::Service& sessions,
                      port::TrustCarryAgents* agents, session::harness::Table* table) {
  // Emptying the table without an agent module would lose the decisions it still holds.
  if (table == nullptr || agents == nullptr) return;
  // Agents name a harness but decisions are kept per adapter, so an agent on a harness "cx" with
  // adapter "codex" is looked up under "codex".
  std::map<std::string, std::string> adapter_of;
  for (const session::harness::Info& h : table->List(ctx)) adapter_of[h.Name] = h.Adapter;
  for (const api::HostedAgent& agent : agents->List()) {
    const std::string folder = agent.Workdir.value_or("");
    if (folder.empty()) continue;
    auto it = adapter_of.find(agent.Harness);
    if (it == adapter_of.end()) continue;
    const std::string& adapter = it->second;
    if (adapter != "claude" && adapter != "codex") continue;
    if (sessions.folderTrust().Distrusted(folder, adapter)) agents->Distrust(agent.Name);
  }
  // Must stay last: a throw above skips it and keeps the rows, so another call can start over.
  sessions.folderTrust().ForgetFolderTrust();
}

}  // namespace quav::daemon
