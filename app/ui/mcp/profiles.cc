// The tool profiles: each an ordered composition of tool groups, built afresh on every call. The
// groups of the secretary, person, message, chat and card tools are not built yet: the session
// profile offers its own tools, the memory, memory editing and device memory tools, the peer
// tools, the skill, flow and automation tools, and the person and secretary profiles are known
// and empty.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/mcp/automations.h"
#include "app/ui/mcp/flows.h"
#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/skills.h"
#include "app/ui/mcp/tool.h"

namespace quav::mcp {

bool KnownProfile(std::string_view profile) {
  return profile == "session" || profile == "person" || profile == "secretary";
}

std::vector<Tool> Tools(std::string_view profile) {
  std::vector<Tool> out;
  if (profile == "session") {
    for (Tool& t : sessionTools(profile)) out.push_back(std::move(t));
    for (Tool& t : memoryTools(profile)) out.push_back(ownSession(std::move(t)));
    for (Tool& t : memoryEditTools(profile)) out.push_back(ownSession(std::move(t)));
    for (Tool& t : deviceMemoryTools(profile)) out.push_back(std::move(t));
    for (Tool& t : peerTools(profile)) out.push_back(std::move(t));
    for (Tool& t : skillTools(profile)) out.push_back(ownSession(std::move(t)));
    for (Tool& t : flowTools(profile)) out.push_back(ownSession(std::move(t)));
    for (Tool& t : automationTools(profile)) out.push_back(ownSession(std::move(t)));
  }
  return out;
}

Tool ownSession(Tool tool) {
  tool.call = [call = std::move(tool.call)](const base::Context& ctx, const conn& c,
                                            const Args& args) {
    if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
    return call(ctx, c, args);
  };
  return tool;
}

}  // namespace quav::mcp
