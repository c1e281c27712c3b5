// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

void Srun::notice(const Message&) {}
void Srun::identifyLocked(const std::string&, const Event&) {}
bool Srun::routeLocked(const Message&, const Event&) { return true; }
void Srun::expireBufferedLocked(base::Instant) {}
void Srun::replayBufferedLocked() {}
void Srun::scheduleReplayLocked() {}
void Srun::stopReplay() {}
std::shared_ptr<RootTurn> Srun::recoverStartLocked() { return nullptr; }
void Srun::startedLocked(const std::shared_ptr<RootTurn>&, const RpcReply&) {}
void Srun::bindLocked(const std::shared_ptr<RootTurn>&, const std::string&) {}

}  // namespace quav::session::harness::codex
