// The memory tools: the account's memory searched, read and handed notes (memory.cc); memories
// listed, written, forgotten, restored and promoted, and the held reviews decided, within the
// calling session's place or at every level the person sees (memory_edit.cc); and this device's
// own notes (device_memory.cc). The memories live on the account server and the notes on the
// host: the tools check their arguments and pass the calls on, storing nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/mcp/tool.h"

namespace quav::api {
struct Memory;
enum class MemoryScope : int64_t;
}  // namespace quav::api

namespace quav::mcp {

// recall_memory, note_memory, memory_injections and read_memory; the person profile has only
// recall_memory and read_memory. Not wrapped by ownSession: the profile does that.
std::vector<Tool> memoryTools(std::string_view profile);
// The eight memory editing tools: bound to the session's place in the session profile, the
// person's account otherwise.
std::vector<Tool> memoryEditTools(std::string_view profile);
// note_device_memory, recall_device_memory and forget_device_memory.
std::vector<Tool> deviceMemoryTools(std::string_view profile);

// A count argument: absent gives def; present, even as null, it must be a whole number from 1 to
// most, else refused "%s must be an integer from 1 to %d".
int64_t bounded(const Args& args, std::string_view name, int64_t def, int64_t most);
// "a", "a or b", "a, b or c"; empty for none.
std::string orList(const std::vector<std::string>& items);
// The first most code points of the text; cut tells whether anything was left off.
std::string cutText(const std::string& text, size_t most, bool* cut);

// The shared schema properties of a command id and of the version read.
Json commandProp();
Json versionProp();
// The shared flag of a message that asks something.
Json askProp();
// An array of strings.
Json stringsProp(std::string_view description);

// The refusal of a session in neither a Subject nor a Project.
inline constexpr std::string_view kNewChat = "this session is in no Subject: it is a new chat";

// The calling session's place: its Project and its Subject, either may be empty, not both.
struct memPlace {
  std::string project{};
  std::string subject{};
  // Whether a thing of that subject, level and project lies inside.
  bool holds(const std::string& subject_id, const std::optional<api::MemoryScope>& level,
             const std::optional<std::string>& project_id) const;
  bool holdsMemory(const api::Memory& m) const;
};
// The session's own Project and Subject, read afresh, then its board entry's for what the session
// lacks; either may be empty. Refused outside a session.
memPlace sessionPlaceOf(const base::Context& ctx, const conn& c);
// That, then the Project of its Subject; refused outside a session and in a new chat.
memPlace memPlaceOf(const base::Context& ctx, const conn& c);

}  // namespace quav::mcp
