// The program's transcripts read back: past conversations to import, and conversation titles.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

std::string Adapter::HistoryRoot() { throw base::Error("claude: not built yet"); }
std::vector<HistoryFile> Adapter::HistoryFiles(const std::string&) { return {}; }
History Adapter::ReadHistory(const std::string&, const std::string&) {
  throw base::Error(ErrNoPersonConversation);
}
std::string Adapter::ConversationTitle(const base::Context&, const ActivitySpec&) { return {}; }
std::string transcriptPath(const base::Context&, const std::string&, const std::string&) {
  throw base::Error("claude: not built yet");
}

}  // namespace quav::session::harness::claude
