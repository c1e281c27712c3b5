// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

std::string Adapter::HistoryRoot() { return codexHome({}); }
std::vector<HistoryFile> Adapter::HistoryFiles(const std::string&) { return {}; }
History Adapter::ReadHistory(const std::string&, const std::string&) {
  throw base::Error(ErrNoPersonConversation);
}
std::string Adapter::ConversationTitle(const base::Context&, const ActivitySpec&) { return {}; }
std::string Adapter::SkillsRoot() { return codexHome({}); }
SkillsRead Adapter::ReadSkills(const std::string&) { return {}; }

}  // namespace quav::session::harness::codex
