// Tool calls of the top-level conversation and the background tasks they run.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

void Srun::toolUseLocked(const std::string&, const std::string&, const std::string&,
                         std::string_view) {}
void Srun::toolResultLocked(const std::string&, bool, const std::string&) {}
bool Srun::taskStartedLocked(const Event&) { return false; }
bool Srun::taskEndedLocked(const std::string&, const std::string&) { return false; }
void Srun::stopToolsLocked(const std::string&, bool) {}
void Srun::toolLocked(const std::string&, const ToolCall&) {}
bool backgroundCall(const std::string&, std::string_view) { return false; }
std::string resultText(std::string_view) { return {}; }

}  // namespace quav::session::harness::claude
