// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

std::vector<MCPServer> Srun::MCPServers(const base::Context&) { throw base::Error(ErrCannot); }
void Srun::ControlMCPServer(const base::Context&, const std::string&, const MCPAction&) {
  throw base::Error(ErrCannot);
}
void Srun::change(const base::Context&, const std::string&, const Json&) {}
CommandOut Srun::mcp(const base::Context&, const std::string&) { return {}; }
CommandOut Srun::mcpLogin(const base::Context&, const std::string&) { return {}; }
CommandOut Srun::servers(const base::Context&, bool, const std::string&) { return {}; }
std::string Srun::ownServer() const { return spec.Assist ? spec.Assist->Tools.Name : ""; }
std::pair<std::string, std::vector<ServerOffer>> renderServers(const Json&, bool) { return {}; }
std::string firstLine(std::string_view text) { return std::string(text); }

}  // namespace quav::session::harness::codex
