// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

void Srun::Submit(const base::Context&, const Input&) { throw base::Error(ErrNotAtPrompt); }
void Srun::Compact(const base::Context&, const std::string&) { throw base::Error(ErrNotAtPrompt); }
void Srun::startSaying(const base::Context&, const std::string&, TurnSource,
                       std::optional<harness::Memory>, std::optional<std::string>,
                       const std::function<Json(const std::string&)>&) {
  throw base::Error(ErrNotAtPrompt);
}
Json Srun::turnText(const std::string&, const std::vector<std::string>&) const { return {}; }
void Srun::lateReplyLocked(const RpcReply&) {}
const std::string& initPrompt() {
  static const std::string none;
  return none;
}

}  // namespace quav::session::harness::codex
