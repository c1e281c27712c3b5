// The program's own control requests: permission prompts, plans and question groups held for
// the person, the answers sent back, and the requests the host refuses.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

void Srun::control(const base::Context&, const Event&) {}
void Srun::cancelRequest(const Event&) {}
bool Srun::refuseLocked(const base::Context&, const std::string&, const std::string&) {
  return false;
}
void Srun::Respond(const base::Context&, const std::string&, const harness::Answer&) {
  throw base::Error(ErrNoOpenRequest);
}

}  // namespace quav::session::harness::claude
