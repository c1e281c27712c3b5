// The answers of the own query commands, worded from the program's responses.
#include "app/module/session/harness/claude/run.h"

namespace quav::session::harness::claude {}  // namespace quav::session::harness::claude
