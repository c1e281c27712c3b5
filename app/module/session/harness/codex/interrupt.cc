// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

void Srun::Interrupt(const base::Context&) { throw base::Error(ErrNoTurn); }
void Srun::stopTurn(const base::Context&, bool) { throw base::Error(ErrNoTurn); }
void Srun::interrupt(const base::Context&, const std::string&, const std::string&) {}
void Srun::stopChildren(const base::Context&, const std::shared_ptr<RootTurn>&) {}
void Srun::pauseGoalForStop(const base::Context&) {}

}  // namespace quav::session::harness::codex
