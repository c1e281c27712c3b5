// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

void Srun::registerChildLocked(const Event&) {}
bool Srun::routeChildLocked(const std::string&, const Event&) { return false; }
void Srun::childNoticeLocked(ChildThread&, const std::shared_ptr<RootTurn>&, const std::string&,
                             const Event&) {}
void Srun::subAgentActivityLocked(const std::shared_ptr<RootTurn>&, const Json&, bool) {}
void Srun::emitChildLocked(const ChildThread&) {}
void Srun::countChildrenLocked() {}
void Srun::forgetTurnLocked(const std::shared_ptr<RootTurn>&) {}
std::vector<ChildTurn> Srun::runningChildrenLocked(const std::shared_ptr<RootTurn>&) const {
  return {};
}

}  // namespace quav::session::harness::codex
