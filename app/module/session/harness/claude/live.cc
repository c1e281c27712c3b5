// Live settings of a running program, its tool servers, and the title of an untitled session.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

void Srun::Tune(const base::Context&, const harness::Settings&) {
  throw base::Error(ErrNotAtPrompt);
}
std::vector<MCPServer> Srun::MCPServers(const base::Context&) { return {}; }
void Srun::ControlMCPServer(const base::Context&, const std::string&, const MCPAction&) {
  throw base::Error(ErrCannot);
}
void Srun::nameLocked(const std::string&) {}
void Srun::name(const std::string&) {}

}  // namespace quav::session::harness::claude
