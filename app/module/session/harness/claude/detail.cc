// What a permission request would do, shown to the person.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {}  // namespace quav::session::harness::claude
