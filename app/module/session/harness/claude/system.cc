// What the program reports about itself: start-up facts, compaction, retries, background tasks
// and subagents, warnings, resets, refusals and its slash commands.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

void Srun::system(const Event&) {}
void Srun::compactionLocked(Observation) {}
void Srun::countLocked(const std::function<void(std::set<std::string>&)>&) {}
void Srun::commandsLocked(const std::vector<harness::Command>&) {}
void Srun::initLocked(const Event&) {}

}  // namespace quav::session::harness::claude
