// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

EndReason TurnError::reason() const { return EndOther; }
Observation Srun::turnEnd(const std::string&, const std::optional<TurnError>&) const {
  Observation o;
  o.Kind = KindTurnEnded;
  return o;
}
void Srun::activityLocked(const std::shared_ptr<RootTurn>&, const std::string&, const Event&) {}
void Srun::clearActivityLocked(const std::shared_ptr<RootTurn>&) {}
void Srun::tokenUsageLocked(const std::shared_ptr<RootTurn>&, const Event&) {}
void Srun::beginCompactionLocked(const std::shared_ptr<RootTurn>&) {}
void Srun::reportCompactionLocked(const std::shared_ptr<RootTurn>&) {}
void Srun::compactionItemLocked(const std::shared_ptr<RootTurn>&, const Json&, bool) {}

}  // namespace quav::session::harness::codex
