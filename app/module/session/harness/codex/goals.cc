// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

std::optional<Goal> Srun::ReadGoal(const base::Context&) { throw base::Error(ErrCannot); }
std::optional<Goal> Srun::ChangeGoal(const base::Context&, const GoalChange&) {
  throw base::Error(ErrCannot);
}
std::optional<harness::Goal> Srun::reportGoalLocked(const Json*, bool, bool) {
  return std::nullopt;
}
void Srun::goalNotice(const std::string&, const Json&) {}
void Srun::goalReplyLocked(const GoalRequest&, RpcReply&) {}
std::optional<harness::Goal> Srun::goalRPC(const base::Context&, const std::string&,
                                           const std::string&, Json, bool) {
  throw base::Error(ErrCannot);
}
std::string Srun::goalReady() { throw base::Error(ErrNotAtPrompt); }
void Srun::reconcileGoal(const base::Context&, const std::string&) {}

}  // namespace quav::session::harness::codex
