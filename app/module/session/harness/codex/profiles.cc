// Not built yet: a placeholder that keeps the package linking until its change lands.
#include "app/module/session/harness/codex/run.h"

namespace quav::session::harness::codex {

ProfileRead Adapter::ReadProfiles(const StringMap&, const ProfileSource&) {
  throw base::Error("codex: not built yet");
}

}  // namespace quav::session::harness::codex
