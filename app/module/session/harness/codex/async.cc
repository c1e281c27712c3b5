// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

std::vector<Observation> Srun::holdAsyncLocked(const std::shared_ptr<RootTurn>&) { return {}; }
void Srun::answerAsync(const base::Context&, const std::string&, const harness::Answer&) {
  throw base::Error(ErrNoOpenRequest);
}
std::string asyncReply(const std::vector<harness::Question>&, const harness::Answers&) {
  return {};
}

}  // namespace quav::session::harness::codex
