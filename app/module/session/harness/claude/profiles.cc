// A claude profile made from a settings document.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {

ProfileRead Adapter::ReadProfiles(const StringMap&, const ProfileSource&) {
  throw base::Error("claude: not built yet");
}

}  // namespace quav::session::harness::claude
