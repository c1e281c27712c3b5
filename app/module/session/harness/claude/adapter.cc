// The adapter itself and the launch of a run: features, opening, the command line and the
// environment, the handshake.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

harness::Features Adapter::Features() { return {}; }

std::shared_ptr<Run> Adapter::Open(const base::Context&, const RunSpec&) {
  throw base::Error("claude: not built yet");
}

std::vector<std::string> Srun::Args() { return {}; }
StringMap Srun::Env() { return {}; }
std::vector<std::string> Srun::Unset() { return {}; }

void Srun::handshake(base::Duration) {}

std::string PermissionMode(std::string_view) { return "manual"; }
std::string NewUUID() { return {}; }

}  // namespace quav::session::harness::claude
