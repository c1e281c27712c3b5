// Stub: the kimi log helper replaces this file with the follower of Kimi's event log.
#include "app/module/session/harness/kimi/run.h"

namespace quav::session::harness::kimi {

void Krun::follow(const base::Context&, std::unique_ptr<LogTail>) {}

}  // namespace quav::session::harness::kimi
