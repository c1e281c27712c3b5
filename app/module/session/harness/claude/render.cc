// The answers of the own query commands, worded from the program's responses.
#include "app/module/session/harness/claude/render.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/harness.h"
#include "app/module/session/harness/internal/rpcjson/members.h"
#include "base/context.h"
#include "base/error.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {
namespace {

using nlohmann::json;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
constexpr size_t kDiffShown = 60000;

std::string_view plural(int64_t n, std::string_view one, std::string_view more) {
  return n == 1 ? one : more;
}

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

}  // namespace

json responseOf(std::string_view response) { return json::parse(response, nullptr, false); }

int64_t countOf(const json& o, std::string_view key) {
  const json* v = members::Find(o, key);
  if (v && v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v && v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  }
  return members::Int(o, key);
}

std::string requestFields(const json& fields) {
  return fields.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string clipRunes(std::string_view text, size_t limit) {
  if (limit == 0 || base::RuneCount(text) <= limit) return std::string(text);
  size_t at = 0;
  for (size_t n = 0; n + 1 < limit; ++n) at += base::DecodeRune(text.substr(at)).size;
  std::string out(text.substr(0, at));
  out += kEllipsis;
  return out;
}

std::vector<McpServer> decodeServers(std::string_view response) {
  json j = responseOf(response);
  if (!j.is_object()) throw base::Error("claude: the mcp_status response is not an object");
  std::vector<McpServer> out;
  const json* list = members::Find(j, "mcpServers");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) throw base::Error("claude: mcpServers of mcp_status is not a list");
  for (const json& e : *list) {
    if (!e.is_object()) throw base::Error("claude: an entry of mcpServers is not an object");
    McpServer s;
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
      s.Tools = static_cast<int64_t>(tools->size());
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string renderStatus(std::string_view response) {
  json j = responseOf(response);
  std::vector<std::string> lines;
  bool first = true;
  for (const json& section : members::Elements(j, "sections")) {
    if (!first) lines.emplace_back();
    first = false;
    lines.push_back(members::Text(section, "title") + ":");
    for (const json& row : members::Elements(section, "rows")) {
      lines.push_back("- " + members::Text(row, "label") + ": " + members::Text(row, "value"));
    }
  }
  if (lines.empty()) return "claude said nothing of its status.";
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string renderMemory(std::string_view response) {
  json j = responseOf(response);
  std::vector<std::string> lines{"Instruction files:"};
  for (const json& f : members::Elements(j, "files")) {
    lines.push_back(fmt::format("- {}: {} ({})", members::Text(f, "label"),
                                members::Text(f, "path"),
                                members::Flag(f, "exists") ? "read" : "not written yet"));
  }
  if (lines.size() == 1) lines.emplace_back("- none");
  if (const json* automem = members::Object(j, "auto_memory")) {
    std::string status = members::Text(*automem, "status");
    if (!status.empty()) {
      lines.emplace_back();
      lines.push_back("Auto-memory: " + status);
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string renderSkills(std::string_view response) {
  json j = responseOf(response);
  const json::array_t& skills = members::Elements(j, "skills");
  if (skills.empty()) return "No skills.";
  std::vector<std::string> lines{"Skills:"};
  for (const json& s : skills) {
    std::string line = "- " + members::Text(s, "name") + " (" + members::Text(s, "source");
    std::string state = members::Text(s, "state");
    if (!state.empty() && state != "on") line += ", " + state;
    line += ")";
    std::string description = members::Text(s, "description");
    if (!description.empty()) line += ": " + description;
    lines.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string renderHooks(std::string_view response) {
  json j = responseOf(response);
  std::vector<std::string> lines;
  if (const json* policy = members::Object(j, "policy");
      policy && members::Flag(*policy, "allDisabled")) {
    lines.emplace_back("Hooks are turned off (disableAllHooks).");
  }
  const json::array_t& hooks = members::Elements(j, "hooks");
  if (hooks.empty()) {
    lines.emplace_back("No hooks.");
    return fmt::format("{}", fmt::join(lines, "\n"));
  }
  lines.emplace_back("Hooks:");
  for (const json& h : hooks) {
    std::string line = "- " + members::Text(h, "event");
    std::string matcher = members::Text(h, "matcher");
    if (!matcher.empty()) line += " [" + matcher + "]";
    line += ": " + members::Text(h, "displayText");
    std::string source = members::Text(h, "sourceLabel");
    if (!source.empty()) line += " (" + source + ")";
    lines.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string renderPermissions(std::string_view response) {
  json j = responseOf(response);
  static const json empty = json::object();
  const json* state = members::Object(j, "state");
  if (!state) state = &empty;
  std::vector<std::string> lines;
  const std::pair<const char*, const char*> behaviours[] = {
      {"allow", "Allow"}, {"ask", "Ask"}, {"deny", "Deny"}};
  for (const auto& [behaviour, title] : behaviours) {
    std::vector<std::string> rules;
    for (const json& r : members::Elements(*state, "rules")) {
      if (members::Text(r, "behavior") != behaviour) continue;
      rules.push_back("- " + members::Text(r, "rule") + " (" + members::Text(r, "source") + ")");
    }
    if (rules.empty()) continue;
    if (!lines.empty()) lines.emplace_back();
    lines.push_back(std::string(title) + ":");
    lines.insert(lines.end(), rules.begin(), rules.end());
  }
  std::vector<std::string> folders;
  for (const json& d : members::Elements(*state, "workspaceDirectories")) {
    std::string folder = d.is_string() ? d.get<std::string>() : members::Text(d, "path");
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

std::string renderDiff(std::string_view response) {
  json j = responseOf(response);
  const json* diff = members::Object(j, "diff");
  static const json empty = json::object();
  const json* stats = diff ? members::Object(*diff, "stats") : nullptr;
  if (!stats) stats = &empty;
  const int64_t files = countOf(*stats, "filesCount");
  if (!diff || files == 0) return "No changes.";

  // Built as one text: a diff may hold many thousand lines.
  std::string out = fmt::format("{} {} changed, +{} -{}", files, plural(files, "file", "files"),
                                countOf(*stats, "linesAdded"), countOf(*stats, "linesRemoved"));
  for (const json& f : members::Elements(*diff, "perFileStats")) {
    out += fmt::format("\n- {}: {}", members::Text(f, "path"), members::Text(f, "status"));
    if (members::Flag(f, "isBinary")) {
      out += ", binary";
    } else {
      out += fmt::format(", +{} -{}", countOf(f, "added"), countOf(f, "removed"));
    }
  }
  for (const json& file : members::Elements(*diff, "hunks")) {
    out += "\n\n--- " + members::Text(file, "path");
    for (const json& h : members::Elements(file, "hunks")) {
      out += fmt::format("\n@@ -{},{} +{},{} @@", countOf(h, "oldStart"), countOf(h, "oldLines"),
                         countOf(h, "newStart"), countOf(h, "newLines"));
      for (const json& line : members::Elements(h, "lines")) {
        out += '\n';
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

  if (out.size() > kDiffShown) {
    size_t cut = out.rfind('\n', kDiffShown - 1);
    out.resize(cut == std::string::npos ? kDiffShown : cut);
    out += "\n";
    out += kEllipsis;
    out += " the rest of the diff is not shown.";
  }
  return out;
}

std::string renderPlan(std::string_view response) {
  json j = responseOf(response);
  std::string content = members::Text(j, "content");
  if (!members::Flag(j, "exists") || blank(content)) {
    return "No plan yet: claude writes one in plan mode.";
  }
  std::string path = members::Text(j, "path");
  if (!path.empty()) content += "\n\n(" + path + ")";
  return content;
}

std::string renderServers(const std::vector<McpServer>& servers) {
  if (servers.empty()) return "No MCP servers.";
  std::vector<std::string> lines{"MCP servers:"};
  for (const McpServer& s : servers) {
    std::string line = "- " + s.Name + ": " +
                       (s.Status == "needs-auth" ? std::string("needs a sign-in") : s.Status);
    if (s.Status == "connected" && s.Tools > 0) {
      line += fmt::format(", {} {}", s.Tools, plural(s.Tools, "tool", "tools"));
    }
    if (!s.Error.empty()) line += " (" + s.Error + ")";
    lines.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string refused(const std::string& subtype, const std::exception& e) {
  if (const Refusal* r = base::As<Refusal>(e)) {
    const std::string bare = "claude refused " + subtype;
    if (r->Message == bare) return bare;
    return bare + ": " + r->Message;
  }
  if (base::Is(e, base::ErrDeadlineExceeded))
    return "claude did not answer " + subtype + " in time.";
  return "claude did not answer " + subtype + ": " + e.what();
}

}  // namespace quav::session::harness::claude
