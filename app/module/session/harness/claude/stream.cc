// Streamed messages: partial text grows one message per message id.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

void StreamMessage::snapshot(const AssistantMessage&) {}
std::string StreamMessage::body() const { return {}; }
void Srun::partial(const Event&) {}
bool Srun::pastMessageLocked(const Event&) { return false; }
void Srun::assistantMessageLocked(const AssistantMessage&, const std::string&) {}
void Srun::messageLocked(const std::string&, const std::string&, const std::string&) {}
void Srun::messageActivityLocked() {}

}  // namespace quav::session::harness::claude
