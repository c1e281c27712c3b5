// Reading a tool call's arguments and describing it: its one-line summary, its description,
// the input shown, and the paths it edits.
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/kimi/run.h"
#include "app/module/session/harness/routines.h"
#include "base/path.h"

namespace quav::session::harness::kimi {

Json argsOf(std::string_view text) {
  if (text.empty()) return nullptr;
  std::optional<Json> v = rpcjson::Parse(text);
  if (!v || !v->is_object()) return nullptr;
  return std::move(*v);
}

Described describe(std::string_view, const Json& args) {
  Described d;
  d.description = rpcjson::Text(args, "description");
  std::string command = rpcjson::Text(args, "command");
  if (!command.empty()) {
    d.summary = acp::FirstLine(command);
    d.input = ToolInput(command);
    return d;
  }
  for (std::string_view name : {"path", "file_path", "pattern", "url", "query", "skill"}) {
    std::string v = rpcjson::Text(args, name);
    if (!v.empty()) {
      d.summary = acp::FirstLine(v);
      break;
    }
  }
  return d;
}

std::vector<std::string> edits(std::string_view name, const Json& args,
                               const std::string& workingDir) {
  if (name != "Write" && name != "Edit") return {};
  std::string path = rpcjson::Text(args, "path");
  if (path.empty()) return {};
  if (!base::IsAbsPath(path) && !workingDir.empty()) path = base::JoinPath(workingDir, path);
  return {base::CleanPath(path)};
}

}  // namespace quav::session::harness::kimi
