// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

void Srun::itemLocked(const std::shared_ptr<RootTurn>&, bool, const Event&) {}
void Srun::growLocked(const std::shared_ptr<RootTurn>&, const std::string&, const std::string&,
                      bool) {}
bool Srun::toolLocked(const std::shared_ptr<RootTurn>&, const Json&, bool) { return false; }
void Srun::toolOutputLocked(const std::shared_ptr<RootTurn>&, const std::string&,
                            const std::string&) {}
void Srun::reportOutputLocked(const std::shared_ptr<RootTurn>&, ToolState&) {}
std::vector<Observation> Srun::stopToolsLocked(const std::shared_ptr<RootTurn>&) { return {}; }
void Srun::keepItemLocked(const std::shared_ptr<RootTurn>&, ItemKey, const Json&) {}
std::string summary(std::string_view text) { return std::string(text); }
std::string argumentsSummary(const Json*) { return {}; }
std::string within(const std::string& path, const std::string&) { return path; }
std::string displayCommand(const std::string& command) { return command; }

}  // namespace quav::session::harness::codex
