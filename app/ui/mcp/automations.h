// The automation tools: the account's cron-scheduled work listed, read, made, changed, paused,
// archived and its firings followed; in the session profile only the automations of the calling
// session's Subject.
#pragma once

#include <string_view>
#include <vector>

#include "app/ui/mcp/tool.h"

namespace quav::mcp {

// The seven tools; the secretary's variant when the profile is "secretary", the session's for
// any other. Not wrapped by ownSession: the profile does that.
std::vector<Tool> automationTools(std::string_view profile);

}  // namespace quav::mcp
