// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

void Srun::Respond(const base::Context&, const std::string&, const harness::Answer&) {
  throw base::Error(ErrNoOpenRequest);
}
void Srun::request(const base::Context&, const Json&, const std::string&, const Json&) {}
void Srun::refuse(const base::Context&, const std::string&, const Json&) {}
bool Srun::replyAutomatic(const base::Context&, const Json&) { return false; }
void Srun::answerHeldLocked(const base::Context&, const std::string&, bool, const std::string&,
                            const std::string&, const harness::Answers&, bool) {
  throw base::Error(ErrNoOpenRequest);
}
void Srun::closeUncertainRequestsLocked() {}
void Srun::resolved(const Json&) {}
std::string requestID(const Json&) { return {}; }

}  // namespace quav::session::harness::codex
