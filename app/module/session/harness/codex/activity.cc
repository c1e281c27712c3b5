// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

std::vector<harness::Subagent> Adapter::Subagents(const base::Context&, const ActivitySpec&) {
  return {};
}

}  // namespace quav::session::harness::codex
