// The tool profiles: each an ordered composition of tool groups, built afresh on every call.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/mcp/automations.h"
#include "app/ui/mcp/chats.h"
#include "app/ui/mcp/flows.h"
#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/skills.h"
#include "app/ui/mcp/tool.h"

namespace quav::mcp {
namespace {

// Adds the tools in their given order. With guarded set, each is wrapped by ownSession first and
// so refuses a call made outside a session.
void Append(std::vector<Tool>& out, std::vector<Tool> tools, bool guarded = false) {
  for (Tool& t : tools) out.push_back(guarded ? ownSession(std::move(t)) : std::move(t));
}

}  // namespace

bool KnownProfile(std::string_view profile) {
  // These names must match the branches of Tools, which gives an empty list for a name it does not
  // handle.
  return profile == "session" || profile == "person" || profile == "secretary";
}

// The order of the appends is the order of the resulting list. Only the first group is guarded;
// the others are added as they come.
std::vector<Tool> secretaryTools() {
  std::vector<Tool> out;
  Append(out, memoryTools("secretary"), true);
  Append(out, deviceMemoryTools("secretary"));
  Append(out, memoryEditTools("secretary"));
  Append(out, flowTools("secretary"));
  // Collects the tools by name so that the list below alone sets their order. The transparent
  // comparator lets find take a string_view without building a string.
  std::map<std::string, Tool, std::less<>> own;
  // Each group is taken by value because the elements of an initializer list are const and could
  // not be moved from.
  for (std::vector<Tool> group : {std::vector<Tool>{sessionsTool()}, secretaryReadTools(),
                                  secretaryChatTools(), secretaryMoveTools()}) {
    // On a repeated name emplace keeps the first tool. The key is copied out before the tool is
    // moved, as a pair builds its first member before its second.
    for (Tool& t : group) own.emplace(t.Name, std::move(t));
  }
  // The secretary's own records in their order.
  for (std::string_view name : {"take_on",
                                "hand_back",
                                "draft_reply",
                                "judge_candidate",
                                "draft_flow",
                                "run_flow",
                                "start_session",
                                "send",
                                "shutdown",
                                "archive",
                                "unarchive",
                                "follow",
                                "mark",
                                "chat_reply",
                                "chat_topic_join",
                                "chat_topic_leave",
                                "chat_topic_retitle",
                                "chat_mark",
                                "draft_handover",
                                "respond",
                                "sessions",
                                "read",
                                "requests",
                                "waiting",
                                "agents",
                                "projects",
                                "subjects",
                                "flows",
                                "harnesses",
                                "inbox",
                                "chats",
                                "chat",
                                "chat_topic",
                                "chat_members"}) {
    // A listed name that no group supplies is skipped silently, and a tool whose name is not
    // listed is dropped. A new tool in these groups therefore needs its name in the list above to
    // appear.
    if (auto it = own.find(name); it != own.end()) out.push_back(std::move(it->second));
  }
  Append(out, secretaryCardTools());
  Append(out, coreTools());
  Append(out, skillTools("secretary"));
  // Runs last, over the whole list, so that it covers every group appended above.
  return withoutSelfChat(std::move(out));
}

std::vector<Tool> Tools(std::string_view profile) {
  std::vector<Tool> out;
  if (profile == "session") {
    // Not guarded here, because each of these tools checks for the session itself.
    Append(out, sessionTools(profile));
    Append(out, memoryTools(profile), true);
    Append(out, memoryEditTools(profile), true);
    Append(out, deviceMemoryTools(profile));
    Append(out, messageTools(profile));
    Append(out, sessionChatTools(), true);
    Append(out, sessionCardTools(), true);
    Append(out, skillTools(profile), true);
    Append(out, flowTools(profile), true);
    // The session profile takes just "harnesses" from the secretary's reading tools, marked
    // Unasked and without the session guard.
    for (Tool& t : secretaryReadTools()) {
      if (t.Name != "harnesses") continue;
      t.Unasked = true;
      out.push_back(std::move(t));
    }
    Append(out, automationTools(profile), true);
  } else if (profile == "secretary") {
    Append(out, secretaryTools());
    Append(out, automationTools(profile));
  } else if (profile == "person") {
    // Builds the secretary's full list and keeps the tools of Group "read", in their order there.
    // The person's memory tools follow.
    for (Tool& t : secretaryTools()) {
      if (t.Group == "read") out.push_back(std::move(t));
    }
    Append(out, personTools());
  }
  return out;
}

// Replaces the tool's call with one that checks the session first. The original call moves into
// the new function, so the tool's name, schema and other fields stay as they were.
Tool ownSession(Tool tool) {
  tool.call = [call = std::move(tool.call)](const base::Context& ctx, const conn& c,
                                            const Args& args) {
    // Checked at each call and not when the list is built, so the tool is still listed for a
    // connection without a session.
    if (c.session.empty()) throw base::Error(std::string(kOnlyInSession));
    return call(ctx, c, args);
  };
  return tool;
}

}  // namespace quav::mcp
