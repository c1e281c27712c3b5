// The subagents and workflow agents a conversation started, read from the program's files.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

std::vector<harness::Subagent> Adapter::Subagents(const base::Context&, const ActivitySpec&) {
  return {};
}

}  // namespace quav::session::harness::claude
