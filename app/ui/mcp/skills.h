// The skill tools: skills listed, read, made, changed and deleted, in the session profile only
// those of the calling session's Subject and Project, elsewhere any the person may reach.
#pragma once

#include <string_view>
#include <vector>

#include "app/ui/mcp/tool.h"

namespace quav::mcp {

// skills, read_skill, create_skill, edit_skill and delete_skill; the session variant when the
// profile is "session". Not wrapped by ownSession: the profile does that.
std::vector<Tool> skillTools(std::string_view profile);

}  // namespace quav::mcp
