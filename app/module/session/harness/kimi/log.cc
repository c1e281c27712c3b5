// Stub: the kimi log helper replaces this file with the folding of Kimi's log events.
#include "app/module/session/harness/kimi/run.h"

namespace quav::session::harness::kimi {

std::unique_ptr<LogTail> Krun::openLogLocked() { return nullptr; }
void Krun::logEvent(const WireEvent&) {}
void Krun::promptLogged(int64_t, const WireEvent&) {}
std::shared_ptr<Turn> Krun::claimLocked(const std::vector<std::string>&) { return nullptr; }
std::shared_ptr<Turn> Krun::ownTurnLocked(int64_t, TurnSource, bool) { return nullptr; }
std::shared_ptr<Turn> Krun::loggedLocked(int64_t) { return nullptr; }
void Krun::turnLogged(int64_t, const WireEvent&) {}

}  // namespace quav::session::harness::kimi
