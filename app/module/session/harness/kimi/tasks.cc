// Stub: the kimi log helper replaces this file with the log's tools, tasks, sub-agents and goals.
#include "app/module/session/harness/kimi/run.h"

namespace quav::session::harness::kimi {

void Krun::loggedToolLocked(const std::shared_ptr<Turn>&, int64_t, const std::string&,
                            const std::string&, const std::string&, const Json&, const Json&,
                            bool) {}
void Krun::backgroundCallLocked(const std::shared_ptr<Turn>&, const std::string&,
                                std::shared_ptr<Call>, const std::string&) {}
void Krun::taskLogged(bool, const WireEvent&) {}
void Krun::taskEndedLocked(const std::string&, const std::shared_ptr<BgTask>&) {}
void Krun::subagentLogged(const WireEvent&) {}
void Krun::goalLogged(const WireEvent&) {}

}  // namespace quav::session::harness::kimi
