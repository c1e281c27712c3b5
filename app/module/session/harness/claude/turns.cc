// Turns: the person's messages, slash commands, host events and compactions sent as user
// messages, the opening of their turns, joined lines and interrupts.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

void Srun::Submit(const base::Context&, const Input&) { throw base::Error(ErrCannot); }
void Srun::Compact(const base::Context&, const std::string&) { throw base::Error(ErrCannot); }
void Srun::Interrupt(const base::Context&) { throw base::Error(ErrNoTurn); }
std::string Srun::Join(const base::Context&, const Input&) { throw base::Error(ErrCannot); }
void Srun::start(const base::Context&, const std::string&, TurnSource,
                 std::optional<harness::Memory>, TurnState) {
  throw base::Error(ErrNotAtPrompt);
}
void Srun::commandLifecycle(const Event&) {}
bool Srun::startedLocked(const std::string&) { return false; }
bool Srun::joinedLocked(const std::string&) { return false; }
void Srun::openLocked() { pending.reset(); }
void Srun::ownLocked() {}
void Srun::stopTasks(const base::Context&, const std::vector<std::string>&) {}

}  // namespace quav::session::harness::claude
