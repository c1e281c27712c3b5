// The answers of the own query commands, worded from the program's responses.
#include "app/module/session/harness/claude/render.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/records.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/rpcjson/members.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;
namespace rj = base::record_json;

// Turns the raw JSON text of a control response into the plain text a person reads. Most renderers
// parse it through ReadResponse into the small record types below, where a missing or misshapen
// member has become a zero value, and then build a list of lines joined with line feeds.
// renderDiff walks the JSON tree itself and appends to one string, taking its numbers through
// countOf. decodeServers is the strict one: it throws on a wrong shape, and the list it returns is
// what renderServers words. No state is shared between calls, so they may come in any order.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
// Counted in bytes, not characters, and compared only after trailing line feeds are dropped. The
// closing sentence is added on top, so a cut answer can be slightly longer than this.
constexpr size_t kDiffShown = 60000;

// Only exactly 1 takes the singular; 0 and negative counts take the plural. The result is one of
// the two views passed in, so both must outlive its use, as string literals do.
std::string_view plural(int64_t n, std::string_view one, std::string_view more) {
  return n == 1 ? one : more;
}

// Empty text and text of nothing but white space both count, so " \n\t" is blank.
bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// ---- the responses' shapes, as member tables ----

struct StatusRow {
  std::string Label;
  std::string Value;
  // Each entry ties an exact, case-sensitive JSON name to a field. A row spelled
  // {"label":"a","Value":"b"} keeps its label and gets an empty value.
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"label", &StatusRow::Label, rj::kLenient},
                 rj::Member{"value", &StatusRow::Value, rj::kLenient}};
};

struct StatusSection {
  std::string Title;
  std::vector<StatusRow> Rows;
  // kEach reads the list one element at a time, so a bad element costs only itself: a row given as
  // 3 becomes an empty row, printed as "- : ", and its neighbours survive.
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"title", &StatusSection::Title, rj::kLenient},
                 rj::Member{"rows", &StatusSection::Rows, rpcjson::kEach<StatusRow>, rj::kLenient}};
};

struct StatusLine {
  std::vector<StatusSection> Sections;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"sections", &StatusLine::Sections, rpcjson::kEach<StatusSection>, rj::kLenient}};
};

struct MemoryFile {
  std::string Label;
  std::string Path;
  // Starts false, so a file whose "exists" is absent or not a boolean is worded as not written
  // yet.
  bool Exists = false;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"label", &MemoryFile::Label, rj::kLenient},
                 rj::Member{"path", &MemoryFile::Path, rj::kLenient},
                 rj::Member{"exists", &MemoryFile::Exists, rj::kLenient}};
};

struct AutoMemory {
  std::string Status;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"status", &AutoMemory::Status, rj::kLenient}};
};

struct MemoryLine {
  std::vector<MemoryFile> Files;
  // Empty when the response has no such member. renderMemory treats that the same as a member
  // whose status is empty: neither prints a line.
  std::optional<AutoMemory> Auto;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"files", &MemoryLine::Files, rpcjson::kEach<MemoryFile>, rj::kLenient},
                 rj::Member{"auto_memory", &MemoryLine::Auto, rj::kLenient}};
};

struct SkillLine {
  std::string Name;
  std::string Source;
  // Shown only when it is neither empty nor "on"; see renderSkills.
  std::string State;
  std::string Description;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"name", &SkillLine::Name, rj::kLenient},
                 rj::Member{"source", &SkillLine::Source, rj::kLenient},
                 rj::Member{"state", &SkillLine::State, rj::kLenient},
                 rj::Member{"description", &SkillLine::Description, rj::kLenient}};
};

struct SkillsLine {
  std::vector<SkillLine> Skills;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"skills", &SkillsLine::Skills, rpcjson::kEach<SkillLine>, rj::kLenient}};
};

struct HookPolicy {
  // Starts false, so a policy object without this member does not announce that hooks are off.
  bool AllDisabled = false;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"allDisabled", &HookPolicy::AllDisabled, rj::kLenient}};
};

struct HookLine {
  std::string Event;
  // May be empty, as may SourceLabel; renderHooks then leaves out the brackets or parentheses
  // around it.
  std::string Matcher;
  std::string DisplayText;
  std::string SourceLabel;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"event", &HookLine::Event, rj::kLenient},
                 rj::Member{"matcher", &HookLine::Matcher, rj::kLenient},
                 rj::Member{"displayText", &HookLine::DisplayText, rj::kLenient},
                 rj::Member{"sourceLabel", &HookLine::SourceLabel, rj::kLenient}};
};

struct HooksLine {
  std::optional<HookPolicy> Policy;
  std::vector<HookLine> Hooks;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"policy", &HooksLine::Policy, rj::kLenient},
                 rj::Member{"hooks", &HooksLine::Hooks, rpcjson::kEach<HookLine>, rj::kLenient}};
};

struct RuleLine {
  // Decides which group the rule is printed in; a rule with an empty or unfamiliar word here is
  // printed in none.
  std::string Behavior;
  std::string Rule;
  std::string Source;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"behavior", &RuleLine::Behavior, rj::kLenient},
                 rj::Member{"rule", &RuleLine::Rule, rj::kLenient},
                 rj::Member{"source", &RuleLine::Source, rj::kLenient}};
};

// "state" of a permissions response. A workspace directory is a text or an object naming its
// path, so that list is taken as its text and read element by element.
struct PermissionState {
  std::vector<RuleLine> Rules;
  // Holds JSON text such as ["/a",{"path":"/b"}], not a path, so it has to be parsed a second time
  // before use. It stays empty when the member is absent, which that second parse turns into no
  // directories.
  std::string Directories;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"rules", &PermissionState::Rules, rpcjson::kEach<RuleLine>, rj::kLenient},
      rj::Member{"workspaceDirectories", &PermissionState::Directories, rj::kRaw}};
};

struct PermissionsLine {
  std::optional<PermissionState> State;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"state", &PermissionsLine::State, rj::kLenient}};
};

// The object form of a workspace directory; the plain text form never passes through this record.
struct DirectoryLine {
  std::string Path;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"path", &DirectoryLine::Path, rj::kLenient}};
};

struct PlanLine {
  std::string Content;
  // Content counts only when this is true: {"exists":false,"content":"old"} is answered as no
  // plan.
  bool Exists = false;
  std::string Path;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"content", &PlanLine::Content, rj::kLenient},
                 rj::Member{"exists", &PlanLine::Exists, rj::kLenient},
                 rj::Member{"path", &PlanLine::Path, rj::kLenient}};
};

// The record a response reads as; its zero value when the response is not an object.
template <class T>
T ReadResponse(std::string_view response) {
  // Both failures end in the same T{}: text that does not parse gives a discarded value, which is
  // not an object, and ReadObject returns nothing for a non-object or a failed decode. This is why
  // the renderers built on it have no error path.
  return ReadObject<T>(responseOf(response)).value_or(T{});
}

}  // namespace

// The false turns parse exceptions off. A discarded value is neither object nor array, so the kind
// checks that callers make anyway also catch unparsable text.
json responseOf(std::string_view response) { return json::parse(response, nullptr, false); }

// Handles the two cases that need care here and leaves the rest to members::Int. nlohmann stores a
// parsed non-negative integer as unsigned, so the cast is what wraps large ones:
// 18446744073709551615 reads as -1.
int64_t countOf(const json& o, std::string_view key) {
  const json* v = members::Find(o, key);
  if (v && v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v && v->is_number_float()) {
    // Used only to test the bounds; a double within them is converted by members::Int below, so
    // 1.9 reads as 1 and -2.5 as -2.
    const double d = std::trunc(v->get<double>());
    // Converting a double outside the range of int64 is undefined behaviour, so the ends are
    // caught first. The bound lies a little inside the true limit of about 9.223e18, so 9.21e18
    // already reads as the largest int64.
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  }
  // Also the way for a missing member or one of another kind: the text "3" reads as 0, not 3.
  return members::Int(o, key);
}

// The -1 asks for compact output without line breaks, and the false keeps non-ASCII characters as
// they are. With the default error handler, dump would throw on invalid UTF-8.
std::string requestFields(const json& fields) {
  return fields.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A limit of 0 means no limit. Otherwise the ellipsis counts as one of the allowed characters:
// "abcd" at 3 gives "ab…", and a limit of 1 leaves the ellipsis alone.
std::string clipRunes(std::string_view text, size_t limit) {
  if (limit == 0 || base::RuneCount(text) <= limit) return std::string(text);
  size_t at = 0;
  // Steps over limit - 1 whole code points and sums their byte sizes, so the cut cannot split a
  // character: four two-byte letters at limit 3 give at = 4. The count check above guarantees that
  // the text does not run out first.
  for (size_t n = 0; n + 1 < limit; ++n) at += base::DecodeRune(text.substr(at)).size;
  std::string out(text.substr(0, at));
  out += kEllipsis;
  return out;
}

// Stops at the first wrong shape, so a caller gets the whole list or an exception, never part of
// it. The order of the entries is kept.
std::vector<McpServer> decodeServers(std::string_view response) {
  json j = responseOf(response);
  if (!j.is_object()) throw base::Error("claude: the mcp_status response is not an object");
  std::vector<McpServer> out;
  const json* list = members::Find(j, "mcpServers");
  // An absent or null list means no servers and is not an error; only a list of another kind
  // throws.
  if (!list || list->is_null()) return out;
  if (!list->is_array()) throw base::Error("claude: mcpServers of mcp_status is not a list");
  for (const json& e : *list) {
    if (!e.is_object()) throw base::Error("claude: an entry of mcpServers is not an object");
    McpServer s;
    // Leaves the field at its empty default when the member is absent or null, so {"error":null}
    // is fine, while {"name":3} throws with the key named in the message.
    auto text = [&](const char* key, std::string& into) {
      const json* v = members::Find(e, key);
      if (!v || v->is_null()) return;
      if (!v->is_string()) {
        throw base::Error(fmt::format("claude: {} of an mcpServers entry is not a text", key));
      }
      into = v->get<std::string>();
    };
    text("name", s.Name);
    text("status", s.Status);
    text("error", s.Error);
    text("scope", s.Scope);
    const json* tools = members::Find(e, "tools");
    if (tools && !tools->is_null()) {
      if (!tools->is_array())
        throw base::Error("claude: tools of an mcpServers entry is not a list");
      // Only the length is taken. The elements are not looked at, so a tool of any shape counts.
      s.Tools = static_cast<int64_t>(tools->size());
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string renderStatus(std::string_view response) {
  const StatusLine status = ReadResponse<StatusLine>(response);
  std::vector<std::string> lines;
  bool first = true;
  for (const StatusSection& section : status.Sections) {
    // The empty string becomes a blank line once the lines are joined. It goes before each section
    // but the first, so the answer neither starts nor ends with one.
    if (!first) lines.emplace_back();
    first = false;
    // Printed even for an empty title, as a lone ":", so a section that could not be read still
    // shows.
    lines.push_back(section.Title + ":");
    for (const StatusRow& row : section.Rows) {
      lines.push_back("- " + row.Label + ": " + row.Value);
    }
  }
  // Each section adds its heading, so this holds only when there are no sections at all; a section
  // without rows is still shown.
  if (lines.empty()) return "claude said nothing of its status.";
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string renderMemory(std::string_view response) {
  const MemoryLine memory = ReadResponse<MemoryLine>(response);
  // The heading is there from the start, so a size of 1 after the loop means that no file was
  // listed.
  std::vector<std::string> lines{"Instruction files:"};
  for (const MemoryFile& f : memory.Files) {
    lines.push_back(
        fmt::format("- {}: {} ({})", f.Label, f.Path, f.Exists ? "read" : "not written yet"));
  }
  if (lines.size() == 1) lines.emplace_back("- none");
  if (memory.Auto) {
    const std::string& status = memory.Auto->Status;
    if (!status.empty()) {
      lines.emplace_back();
      lines.push_back("Auto-memory: " + status);
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The state sits inside the parentheses after the source: source "plugin" with state "off" gives
// "- web (plugin, off)", while "on" gives just "- pdf (user)". An empty source still prints "()".
std::string renderSkills(std::string_view response) {
  const std::vector<SkillLine> skills = ReadResponse<SkillsLine>(response).Skills;
  if (skills.empty()) return "No skills.";
  std::vector<std::string> lines{"Skills:"};
  for (const SkillLine& s : skills) {
    std::string line = "- " + s.Name + " (" + s.Source;
    if (!s.State.empty() && s.State != "on") line += ", " + s.State;
    line += ")";
    if (!s.Description.empty()) line += ": " + s.Description;
    lines.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string renderHooks(std::string_view response) {
  const HooksLine read = ReadResponse<HooksLine>(response);
  std::vector<std::string> lines;
  // This notice comes in addition to the list, not in place of it: hooks that are listed still
  // follow, and with none the answer has both lines.
  if (read.Policy && read.Policy->AllDisabled) {
    lines.emplace_back("Hooks are turned off (disableAllHooks).");
  }
  const std::vector<HookLine>& hooks = read.Hooks;
  if (hooks.empty()) {
    lines.emplace_back("No hooks.");
    return fmt::format("{}", fmt::join(lines, "\n"));
  }
  lines.emplace_back("Hooks:");
  for (const HookLine& h : hooks) {
    std::string line = "- " + h.Event;
    if (!h.Matcher.empty()) line += " [" + h.Matcher + "]";
    line += ": " + h.DisplayText;
    if (!h.SourceLabel.empty()) line += " (" + h.SourceLabel + ")";
    lines.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Goes through the rules once for each group, so groups come in a fixed order while rules within a
// group keep the order of the response.
std::string renderPermissions(std::string_view response) {
  const PermissionState state =
      ReadResponse<PermissionsLine>(response).State.value_or(PermissionState{});
  std::vector<std::string> lines;
  // Both the order of the groups and the filter: a rule whose behaviour is not in this table, such
  // as "other", is not shown.
  const std::pair<const char*, const char*> behaviours[] = {
      {"allow", "Allow"}, {"ask", "Ask"}, {"deny", "Deny"}};
  for (const auto& [behaviour, title] : behaviours) {
    std::vector<std::string> rules;
    for (const RuleLine& r : state.Rules) {
      if (r.Behavior != behaviour) continue;
      rules.push_back("- " + r.Rule + " (" + r.Source + ")");
    }
    // Tested before the separator is added, so an empty group leaves neither a heading nor a stray
    // blank line.
    if (rules.empty()) continue;
    if (!lines.empty()) lines.emplace_back();
    lines.push_back(std::string(title) + ":");
    lines.insert(lines.end(), rules.begin(), rules.end());
  }
  std::vector<std::string> folders;
  const json directories = json::parse(state.Directories, nullptr, false);
  // Without the array check a lone JSON string would be visited as if it were one element, since
  // nlohmann iterates a scalar that way.
  for (const json& d : directories.is_array() ? directories : json::array()) {
    std::string folder = d.is_string()
                             ? d.get<std::string>()
                             : ReadObject<DirectoryLine>(d).value_or(DirectoryLine{}).Path;
    // Drops what gave no path: an empty text, a number, or an object whose "path" is missing or
    // spelled in another case.
    if (!folder.empty()) folders.push_back("- " + folder);
  }
  if (!folders.empty()) {
    if (!lines.empty()) lines.emplace_back();
    lines.emplace_back("Additional directories:");
    lines.insert(lines.end(), folders.begin(), folders.end());
  }
  if (lines.empty()) return "No permission rules.";
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The text is a summary line, one line for each file, the hunks of each file, then the files left
// out for size. The pointers used along the way point into j, which therefore has to live until
// the end.
std::string renderDiff(std::string_view response) {
  json j = responseOf(response);
  const json* diff = members::Object(j, "diff");
  static const json empty = json::object();
  const json* stats = diff ? members::Object(*diff, "stats") : nullptr;
  // Missing stats then read as zero counts instead of needing checks of their own, which leads to
  // the answer for no changes.
  if (!stats) stats = &empty;
  const int64_t files = countOf(*stats, "filesCount");
  // The summary count decides alone: with 0 files even a response that carries hunks gives this
  // answer. It also guards the uses of *diff below.
  if (!diff || files == 0) return "No changes.";

  // Built as one text: a diff may hold many thousand lines.
  std::string out = fmt::format("{} {} changed, +{} -{}", files, plural(files, "file", "files"),
                                countOf(*stats, "linesAdded"), countOf(*stats, "linesRemoved"));
  for (const json& f : members::Elements(*diff, "perFileStats")) {
    out += fmt::format("\n- {}: {}", members::Text(f, "path"), members::Text(f, "status"));
    if (members::Flag(f, "isBinary")) {
      out += ", binary";
    } else {
      // A count that is absent prints as 0, so a new file without "removed" shows "+1 -0".
      out += fmt::format(", +{} -{}", countOf(f, "added"), countOf(f, "removed"));
    }
  }
  // "hunks" occurs at two levels: here it lists files, and inside each file it lists that file's
  // hunks.
  for (const json& file : members::Elements(*diff, "hunks")) {
    out += "\n\n--- " + members::Text(file, "path");
    for (const json& h : members::Elements(file, "hunks")) {
      out += fmt::format("\n@@ -{},{} +{},{} @@", countOf(h, "oldStart"), countOf(h, "oldLines"),
                         countOf(h, "newStart"), countOf(h, "newLines"));
      for (const json& line : members::Elements(h, "lines")) {
        out += '\n';
        // The text already carries its leading space, "+" or "-", so nothing is put before it. An
        // element that is not a text leaves an empty line in its place.
        if (line.is_string()) out += line.get_ref<const std::string&>();
      }
    }
  }
  for (const json& path : members::Elements(*diff, "skippedLarge")) {
    out += "\n\n";
    if (path.is_string()) out += path.get_ref<const std::string&>();
    out += ": too large to show";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();

  // Strictly greater, so a diff of exactly 60000 bytes is shown whole.
  if (out.size() > kDiffShown) {
    // Looks backwards from the last byte that may be kept and drops the line feed it finds. With a
    // 44-byte head and two lines of 35000 bytes, the text is 70046 bytes, the line feed found is
    // at 35045, and the second line goes entirely.
    size_t cut = out.rfind('\n', kDiffShown - 1);
    out.resize(cut == std::string::npos ? kDiffShown : cut);
    out += "\n";
    out += kEllipsis;
    out += " the rest of the diff is not shown.";
  }
  return out;
}

std::string renderPlan(std::string_view response) {
  PlanLine plan = ReadResponse<PlanLine>(response);
  std::string content = std::move(plan.Content);
  // Both tests are needed: a plan may be marked as existing yet hold only white space.
  if (!plan.Exists || blank(content)) {
    return "No plan yet: claude writes one in plan mode.";
  }
  // The content is not trimmed, so one that ends in a line feed has two blank lines before the
  // path.
  if (!plan.Path.empty()) content += "\n\n(" + plan.Path + ")";
  return content;
}

std::string renderServers(const std::vector<McpServer>& servers) {
  if (servers.empty()) return "No MCP servers.";
  std::vector<std::string> lines{"MCP servers:"};
  for (const McpServer& s : servers) {
    // Only "needs-auth" is reworded; any other status is shown as the program sent it.
    std::string line = "- " + s.Name + ": " +
                       (s.Status == "needs-auth" ? std::string("needs a sign-in") : s.Status);
    // A count is given only for a connected server with at least one tool: a disabled server that
    // lists 3 tools shows just "disabled".
    if (s.Status == "connected" && s.Tools > 0) {
      line += fmt::format(", {} {}", s.Tools, plural(s.Tools, "tool", "tools"));
    }
    if (!s.Error.empty()) line += " (" + s.Error + ")";
    lines.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The order matters: the refusal is looked for first, then the deadline, and anything else falls
// through to the exception's own text. As also finds a Refusal wrapped inside another error, and
// the text of the wrapper is then left out.
std::string refused(const std::string& subtype, const std::exception& e) {
  if (const Refusal* r = base::As<Refusal>(e)) {
    const std::string bare = "claude refused " + subtype;
    // Without this check a refusal whose message is already the bare sentence would read "claude
    // refused get_plan: claude refused get_plan".
    if (r->Message == bare) return bare;
    return bare + ": " + r->Message;
  }
  if (base::Is(e, base::ErrDeadlineExceeded))
    return "claude did not answer " + subtype + " in time.";
  return "claude did not answer " + subtype + ": " + e.what();
}

}  // namespace quav::session::harness::claude
