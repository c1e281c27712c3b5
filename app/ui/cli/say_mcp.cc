// The renderings of the MCP servers that running sessions loaded: an agent's sessions, and one
// session after a server of it was reconnected, disabled or enabled.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "server/api/model/session.h"

namespace quav::cli {
namespace {

// Prints MCP servers grouped by session, one heading and one table for each group. Both commands
// registered at the end draw their groups with mcpGroup: the agent listing calls it for each
// session, the control command once, after its confirmation line. The checks in mcpGroup run in a
// fixed order, since an unlisted session or an error would otherwise pass for a session with no
// servers; each of these cases ends in a single line without a table.
void mcpGroup(std::ostream& out, const api::AgentMCPSession& s) {
  std::string name =
      s.Title.empty() ? s.SessionID : fmt::format("{} ({})", printable(s.Title), s.SessionID);
  if (!s.Listed) {
    out << fmt::format("{}, {}: its harness lists no MCP servers to quav\n", name, s.Harness);
    return;
  }
  if (s.IsSetError()) {
    out << fmt::format("{}, {}: {}\n", name, s.Harness, printable(s.GetError()));
    return;
  }
  if (s.GetServers().empty()) {
    out << fmt::format("{}, {}: no MCP servers\n", name, s.Harness);
    return;
  }
  out << fmt::format("{}, {}:\n", name, s.Harness);
  std::vector<std::vector<std::string>> table{{"NAME", "STATUS", "TOOLS", "ACTIONS", "NOTE"}};
  for (const auto& server : s.GetServers()) {
    if (server == nullptr) continue;
    std::string note = "-";
    // This note takes precedence, so an error on such a server does not appear in the table.
    if (server->Own) {
      note = "quav's own, kept on";
    } else if (!server->GetError().empty()) {
      note = clipWidth(printable(server->GetError()), 60);
    }
    const std::vector<std::string>& actions = server->GetActions();
    // The cells must keep the order of the five headings above. Only needs-auth is reworded; other
    // statuses appear as received.
    table.push_back(
        {clipWidth(printable(server->Name), 60),
         server->Status == "needs-auth" ? std::string("needs a sign-in")
                                        : printable(server->Status),
         std::to_string(server->Tools),
         actions.empty() ? std::string("-") : fmt::format("{}", fmt::join(actions, ", ")), note});
  }
  writeTable(out, table);
}

}  // namespace

void addMCPRenderers(sayerTable& say, readerTable&) {
  say.emplace("agent mcp",
              sayFor<api::ListAgentMCPServersResult>(
                  [](std::ostream& out, const rec& request, api::ListAgentMCPServersResult& r) {
                    if (r.GetSessions().empty()) {
                      // The name comes from the request, because an empty result has no session to
                      // take it from.
                      out << fmt::format(
                          "No session of {} is running: its MCP servers are those "
                          "its running sessions loaded.\n",
                          requestAs<api::ListAgentMCPServersRequest>(request).AgentName);
                      return;
                    }
                    bool first = true;
                    for (const auto& s : r.GetSessions()) {
                      if (s == nullptr) continue;
                      // The blank line separates groups. A flag tracks the first printed one, so
                      // null entries at the front leave no stray blank line.
                      if (!first) out << '\n';
                      first = false;
                      mcpGroup(out, *s);
                    }
                  }));
  say.emplace("session mcp",
              sayFor<api::ControlSessionMCPServerResult>(
                  [](std::ostream& out, const rec& request, api::ControlSessionMCPServerResult& r) {
                    const auto& rq = requestAs<api::ControlSessionMCPServerRequest>(request);
                    // An action other than these three is printed as it was sent.
                    std::string word = rq.Action == "reconnect" ? "Reconnected"
                                       : rq.Action == "disable" ? "Disabled"
                                       : rq.Action == "enable"  ? "Enabled"
                                                                : rq.Action;
                    out << fmt::format("{} {}.\n\n", word, rq.Server);
                    // Without a session in the result, the confirmation line stands alone.
                    if (r.Session) mcpGroup(out, *r.Session);
                  }));
}

}  // namespace quav::cli
