// The conversation events: the agent's messages, tool results and local-command output, and the
// end of a turn with its classification.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

void Srun::assistant(const Event&) {}
void Srun::user(const Event&) {}
void Srun::result(const Event&) {}
Observation Srun::endOf(const Event&) { return {}; }
void Srun::goalReplyLocked(const std::string&) {}

}  // namespace quav::session::harness::claude
