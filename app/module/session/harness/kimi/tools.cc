// Reading a tool call's arguments and describing it: its one-line summary, its description,
// the input shown, and the paths it edits.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/internal/acp/acp.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/kimi/run.h"
#include "app/module/session/harness/routines.h"
#include "base/path.h"
#include "base/record_json.h"

namespace quav::session::harness::kimi {
namespace {

namespace rj = base::record_json;

// What a tool call is described by, of its arguments.
struct DescribedArgs {
  std::string Description;
  std::string Command;
  std::string Path;
  std::string FilePath;
  std::string Pattern;
  std::string URL;
  std::string Query;
  std::string Skill;
  // With kLenient a member of the wrong type is left empty and the others are still read:
  // {"command":7,"query":"what"} gives an empty Command and the Query "what".
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"description", &DescribedArgs::Description, rj::kLenient},
                 rj::Member{"command", &DescribedArgs::Command, rj::kLenient},
                 rj::Member{"path", &DescribedArgs::Path, rj::kLenient},
                 rj::Member{"file_path", &DescribedArgs::FilePath, rj::kLenient},
                 rj::Member{"pattern", &DescribedArgs::Pattern, rj::kLenient},
                 rj::Member{"url", &DescribedArgs::URL, rj::kLenient},
                 rj::Member{"query", &DescribedArgs::Query, rj::kLenient},
                 rj::Member{"skill", &DescribedArgs::Skill, rj::kLenient}};
};

// Arguments that cannot be read as a record give one with all strings empty, so describe and edits
// need no failure path of their own.
DescribedArgs ReadDescribedArgs(const Json& args) {
  return rpcjson::ReadTreeRecord<DescribedArgs>(args).value_or(DescribedArgs{});
}

}  // namespace

// Gives the arguments as an object, or null for text that is empty, broken or some other JSON
// value such as [1]. It reports bad input by that null alone.
Json argsOf(std::string_view text) {
  if (text.empty()) return nullptr;
  std::optional<Json> v = rpcjson::Parse(text);
  if (!v || !v->is_object()) return nullptr;
  return std::move(*v);
}

// The tool's name is not used: the arguments alone decide. A command wins over all other members
// and is the only one that also fills the input, whole, while the summary keeps its first line.
Described describe(std::string_view, const Json& args) {
  Described d;
  DescribedArgs a = ReadDescribedArgs(args);
  d.description = std::move(a.Description);
  if (!a.Command.empty()) {
    d.summary = acp::FirstLine(a.Command);
    d.input = ToolInput(a.Command);
    return d;
  }
  // The order is the precedence, and empty members are passed over: an empty path with file_path
  // src/a.cc and pattern p gives src/a.cc.
  for (const std::string* member : {&a.Path, &a.FilePath, &a.Pattern, &a.URL, &a.Query, &a.Skill}) {
    const std::string& v = *member;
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
  std::string path = ReadDescribedArgs(args).Path;
  if (path.empty()) return {};
  // A relative path is taken from the working directory, so src/../a.txt in /work ends as
  // /work/a.txt once cleaned. With no working directory known it stays relative.
  if (!base::IsAbsPath(path) && !workingDir.empty()) path = base::JoinPath(workingDir, path);
  return {base::CleanPath(path)};
}

}  // namespace quav::session::harness::kimi
