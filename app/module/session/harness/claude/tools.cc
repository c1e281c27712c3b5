// Tool calls of the top-level conversation and the background tasks they run. Each change of a
// call is one KindTool observation carrying the call's whole state.
#include "app/module/session/harness/claude/tools.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/records.h"
#include "app/module/session/harness/claude/run.h"
#include "app/module/session/harness/routines.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {
namespace {

using json = nlohmann::json;
namespace rj = base::record_json;

constexpr std::string_view kReadSession = "mcp__quav__read_session";

// Shown as subagents, questions or plans instead.
bool Hidden(std::string_view name) {
  // toolUseLocked drops these names before it stores anything, so a later result with the same id
  // finds no call in tools and is ignored as well.
  return name == "Task" || name == "Agent" || name == "AskUserQuestion" || name == "ExitPlanMode";
}

bool Shell(std::string_view name) {
  return name == "Bash" || name == "BashOutput" || name == "Monitor";
}

// The input key of the path an edit tool writes; empty for other tools.
std::string_view EditKey(std::string_view name) {
  if (name == "Write" || name == "Edit" || name == "MultiEdit") return "file_path";
  if (name == "NotebookEdit") return "notebook_path";
  return {};
}

// The input as an object; anything else reads as an empty one.
json Object(std::string_view input) {
  // With exceptions turned off, broken JSON parses to a discarded value, which fails is_object
  // just as an array or a string does, so callers need no error path.
  json j = json::parse(input, nullptr, false);
  if (!j.is_object()) return json::object();
  return j;
}

// What a call is shown by, of its input.
struct InputLine {
  std::string Description;
  std::string Command;
  bool RunInBackground = false;
  std::string Pattern;
  std::string Path;
  std::string FilePath;
  std::string NotebookPath;
  std::string Skill;
  std::string URL;
  std::string Query;
  std::string SessionID;
  std::string Name;
  std::string Prompt;
  std::string BashID;
  std::string ShellID;
  // Each member is read leniently: one of the wrong kind stays empty and the rest are still taken.
  // {"command":7,"shell_id":"s2"} gives an empty Command and the ShellID "s2".
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"description", &InputLine::Description, rj::kLenient},
                 rj::Member{"command", &InputLine::Command, rj::kLenient},
                 rj::Member{"run_in_background", &InputLine::RunInBackground, rj::kLenient},
                 rj::Member{"pattern", &InputLine::Pattern, rj::kLenient},
                 rj::Member{"path", &InputLine::Path, rj::kLenient},
                 rj::Member{"file_path", &InputLine::FilePath, rj::kLenient},
                 rj::Member{"notebook_path", &InputLine::NotebookPath, rj::kLenient},
                 rj::Member{"skill", &InputLine::Skill, rj::kLenient},
                 rj::Member{"url", &InputLine::URL, rj::kLenient},
                 rj::Member{"query", &InputLine::Query, rj::kLenient},
                 rj::Member{"session_id", &InputLine::SessionID, rj::kLenient},
                 rj::Member{"name", &InputLine::Name, rj::kLenient},
                 rj::Member{"prompt", &InputLine::Prompt, rj::kLenient},
                 rj::Member{"bash_id", &InputLine::BashID, rj::kLenient},
                 rj::Member{"shell_id", &InputLine::ShellID, rj::kLenient}};
};

InputLine ReadInput(const json& in) { return ReadObject<InputLine>(in).value_or(InputLine{}); }

// A block of a tool result's content.
struct ResultBlock {
  std::string Type;
  std::string Text;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"type", &ResultBlock::Type, rj::kLenient},
                 rj::Member{"text", &ResultBlock::Text, rj::kLenient}};
};

// The integer part of a number member, in decimal; none when it is not a number.
std::optional<std::string> Whole(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // Unsigned is tested first because nlohmann also reports unsigned values as integers, and one
  // above the int64_t maximum would not survive a signed read.
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    // int64_t ends near 9.22e18 and casting a double beyond it is undefined, so the bound stays a
    // little inside and larger values are formatted as doubles.
    if (d >= -9.2e18 && d <= 9.2e18) return std::to_string(static_cast<int64_t>(d));
    return fmt::format("{:.0f}", d);
  }
  return std::nullopt;
}

constexpr std::string_view kSpaces = " \t\n\f\r";

}  // namespace

ToolShown toolSummary(const std::string& name, std::string_view input, const std::string& folder) {
  const json in = Object(input);
  const InputLine line = ReadInput(in);
  const std::string d = SummaryLine(line.Description);
  ToolShown out;
  std::string summary;
  bool described = true;  // whether the description may be D
  if (name == "Bash") {
    summary = line.Command;
    if (line.RunInBackground) out.background = "shell";
  } else if (name == "Monitor") {
    summary = line.Command;
    // Without a command the description becomes the summary; clearing described keeps it from
    // being shown a second time.
    if (summary.empty()) {
      summary = d;
      described = false;
    }
    out.background = "monitor";
  } else if (name == "Glob" || name == "Grep") {
    summary = line.Pattern;
    if (!line.Path.empty()) summary += "  " + PathWithin(line.Path, folder);
  } else if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit") {
    summary = PathWithin(line.FilePath, folder);
  } else if (name == "NotebookEdit" || name == "NotebookRead") {
    summary = PathWithin(line.NotebookPath, folder);
  } else if (name == "Skill") {
    summary = line.Skill;
  } else if (name == "WebFetch") {
    summary = line.URL;
  } else if (name == "WebSearch") {
    summary = line.Query;
  } else if (name == kReadSession) {
    summary = line.SessionID;
    if (std::optional<std::string> after = Whole(in, "after")) summary += " after " + *after;
  } else {
    // The order is the priority: an unlisted tool with both a query and a name is shown by its
    // query. The description steps in only when all of these are empty.
    for (const std::string* key : {&line.Command, &line.FilePath, &line.Path, &line.Pattern,
                                   &line.URL, &line.Query, &line.Name, &line.Prompt}) {
      summary = *key;
      if (!summary.empty()) break;
    }
    if (summary.empty()) {
      summary = d;
      described = false;
    }
  }
  // The comparison uses the unclipped summary. A two-line command "git status", "git diff"
  // described as "git status" differs from its description, so the description is kept even though
  // the clipped summary starts with the same words.
  if (described && summary != d) out.description = d;
  out.summary = SummaryLine(summary);
  return out;
}

std::vector<std::string> editsOf(const std::string& name, std::string_view input,
                                 const std::string& folder) {
  std::string_view key = EditKey(name);
  if (key.empty()) return {};
  const InputLine line = ReadInput(Object(input));
  std::string path = key == "file_path" ? line.FilePath : line.NotebookPath;
  if (path.empty()) return {};
  // A relative path is resolved against folder: "src/../a.cc" in "/w" is joined to
  // "/w/src/../a.cc" and cleaned to "/w/a.cc". Without a folder there is no absolute path to give.
  if (!base::IsAbsPath(path)) {
    if (folder.empty()) return {};
    path = base::JoinPath(folder, path);
  }
  return {base::CleanPath(path)};
}

std::string shellInput(std::string_view input) {
  const InputLine line = ReadInput(Object(input));
  for (const std::string* key : {&line.Command, &line.BashID, &line.ShellID}) {
    if (!key->empty()) return ToolInput(*key);
  }
  return {};
}

std::string resultText(std::string_view content) {
  json j = json::parse(content, nullptr, false);
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_array()) return {};
  std::string out;
  // A flag is used instead of out.empty() because the first text block may itself be empty and
  // must still be followed by a newline.
  bool first = true;
  for (const json& b : j) {
    std::optional<ResultBlock> block = ReadObject<ResultBlock>(b);
    if (!block || block->Type != "text") continue;
    if (!first) out += '\n';
    out += block->Text;
    first = false;
  }
  return out;
}

std::string readSessionResult(const std::string& text, bool is_error) {
  if (is_error) return SummaryLine(text);
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return {};
  auto messages = j.find("messages");
  if (messages == j.end() || !messages->is_array() || messages->empty()) return {};
  // Kept in the order given and never sorted, since the range is simply first to last: 3, 5, 9
  // gives "3-9" and a single 7 gives "7-7".
  std::vector<int64_t> seqs;
  for (const json& m : *messages) {
    // A null message or an absent or null seq counts as 0. A seq of another kind, such as "3" or
    // 1.5, makes the whole result empty.
    if (m.is_null()) {
      seqs.push_back(0);
      continue;
    }
    if (!m.is_object()) return {};
    auto seq = m.find("seq");
    if (seq == m.end() || seq->is_null()) {
      seqs.push_back(0);
    } else if (seq->is_number_integer()) {
      seqs.push_back(seq->get<int64_t>());
    } else {
      return {};
    }
  }
  return fmt::format("{}-{}", seqs.front(), seqs.back());
}

std::optional<std::string> outputFileOf(std::string_view text) {
  static constexpr std::string_view kMark = "Output is being written to: ";
  for (size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
    std::string_view rest = text.substr(at + kMark.size());
    std::string_view path = rest.substr(0, rest.find_first_of(kSpaces));
    if (path.empty()) continue;
    // Only one dot is taken off, so "/tmp/o.." gives "/tmp/o.". The size check keeps a path that
    // is nothing but a dot.
    if (path.size() > 1 && path.back() == '.') path.remove_suffix(1);
    return std::string(path);
  }
  return std::nullopt;
}

bool backgroundCall(const std::string& name, std::string_view input) {
  if (name == "Monitor") return true;
  if (name != "Bash" && name != "Task" && name != "Agent") return false;
  return ReadInput(Object(input)).RunInBackground;
}

// The caller must hold the run's mutex, as for the other Locked methods here, which share tools
// and tasks. Since the whole call is copied into the observation, set every field before calling
// this.
void ClaudeRun::toolLocked(const std::string& key, const ToolCall& call) {
  Observation o;
  o.Kind = KindTool;
  o.TurnID = call.turn;
  harness::Tool tool;
  tool.ID = key;
  tool.Name = call.name;
  tool.Summary = call.summary;
  tool.Description = call.description;
  tool.Status = call.status;
  tool.Background = call.background;
  tool.Task = call.task;
  tool.Input = call.input;
  tool.Output = call.output;
  tool.OutputFile = call.outputFile;
  tool.Edits = call.edits;
  o.Tool = std::move(tool);
  emitLocked(std::move(o));
}

void ClaudeRun::toolUseLocked(const std::string& turn_id, const std::string& id,
                              const std::string& name, std::string_view input) {
  // A repeated id is refused even after its call has ended, so a second use can't reset the state
  // or set it running again.
  if (turn_id.empty() || id.empty() || name.empty() || Hidden(name) || tools.contains(id)) return;
  ToolShown shown = toolSummary(name, input, cwd);
  ToolCall call;
  call.turn = turn_id;
  call.name = name;
  call.summary = std::move(shown.summary);
  call.description = std::move(shown.description);
  call.background = std::move(shown.background);
  call.status = "running";
  call.edits = editsOf(name, input, cwd);
  if (Shell(name)) call.input = shellInput(input);
  const ToolCall& stored = tools.emplace(id, std::move(call)).first->second;
  toolLocked(id, stored);
}

void ClaudeRun::toolResultLocked(const std::string& id, bool is_error, const std::string& text) {
  auto it = tools.find(id);
  if (it == tools.end() || it->second.status != "running") return;
  ToolCall& call = it->second;
  const bool behind = !call.background.empty();
  if (call.name == kReadSession) call.output = readSessionResult(text, is_error);
  if (Shell(call.name)) {
    if (behind) {
      // A background shell's result is taken only as the source of the file name, not as output. A
      // new file is emitted at once because a result without an error returns below without
      // emitting.
      std::optional<std::string> file = outputFileOf(text);
      if (file && *file != call.outputFile) {
        call.outputFile = std::move(*file);
        toolLocked(id, call);
      }
    } else {
      call.output = ToolOutputTail(text);
    }
  }
  if (is_error) {
    // An error in the turn being interrupted counts as stopped. The empty check is needed because
    // a call made by taskStartedLocked takes the current turn, and an empty one would otherwise
    // equal an empty interrupting.
    call.status = !interrupting.empty() && call.turn == interrupting ? "stopped" : "failed";
  } else if (behind) {
    return;  // the task's own events end it
  } else {
    call.status = "completed";
  }
  toolLocked(id, call);
}

// Binds a task to its call through tasks, where taskEndedLocked looks it up. False means the task
// type is not handled here; true also covers events that are deliberately ignored.
bool ClaudeRun::taskStartedLocked(const Event& e) {
  std::string kind;
  if (e.TaskType == "local_bash") {
    kind = "shell";
  } else if (e.TaskType == "monitor_ws" || e.TaskType == "monitor_mcp") {
    kind = "monitor";
  } else {
    return false;
  }
  if (e.TaskID.empty() || e.OwnedBySubagent) return true;
  std::string key;
  if (!e.ToolUseID.empty() && tools.contains(e.ToolUseID)) {
    key = e.ToolUseID;
  } else {
    // A task whose call is not in tools gets one of its own. The prefix sets its key apart from
    // tool use ids, and its status is left unset, which the check below accepts.
    key = "task:" + e.TaskID;
    if (!tools.contains(key)) {
      ToolCall call;
      call.turn = turn;
      call.name = kind == "monitor" ? "Monitor" : "Bash";
      call.summary = SummaryLine(e.Description);
      tools.emplace(key, std::move(call));
    }
  }
  ToolCall& call = tools[key];
  if (call.status != "running" && !call.status.empty()) return true;  // an ended call stays so
  // The call's name outweighs the task type, so a Monitor call run as a local_bash task stays a
  // monitor.
  if (call.name == "Monitor") kind = "monitor";
  if (call.description.empty()) {
    std::string d = SummaryLine(e.Description);
    if (d != call.summary) call.description = std::move(d);
  }
  // This also moves a call that began in the foreground to the background: from here on, a result
  // without an error or the end of its turn leaves it running.
  call.background = kind;
  call.task = e.TaskID;
  call.status = "running";
  tasks[e.TaskID] = key;
  toolLocked(key, call);
  return true;
}

bool ClaudeRun::taskEndedLocked(const std::string& task_id, const std::string& status) {
  auto known = tasks.find(task_id);
  if (known == tasks.end()) return false;
  auto it = tools.find(known->second);
  if (it == tools.end() || it->second.status != "running") return true;
  std::string now;
  if (status == "completed" || status == "failed") {
    now = status;
  } else if (status == "stopped" || status == "cancelled" || status == "killed") {
    now = "stopped";
  } else {
    return true;
  }
  // The key is copied because erasing the entry destroys the string known refers to. With the
  // entry gone, a repeated end event finds no task.
  const std::string key = known->second;
  tasks.erase(known);
  ToolCall& call = it->second;
  call.status = std::move(now);
  // An empty tail must not wipe output the call already holds.
  if (std::string tail = ToolOutputFile(call.outputFile); !tail.empty()) {
    call.output = std::move(tail);
  }
  toolLocked(key, call);
  return true;
}

// With all false, only foreground calls of turn_id are stopped, and an empty turn_id stops none.
// With all true, each running call is stopped whatever its turn.
void ClaudeRun::stopToolsLocked(const std::string& turn_id, bool all) {
  for (auto& [key, call] : tools) {
    if (call.status != "running") continue;
    // Both must be empty: a call asked to run in the background has its kind set before any task
    // has started for it, and must outlive the turn even then.
    const bool foreground = call.task.empty() && call.background.empty();
    if (!all && (turn_id.empty() || call.turn != turn_id || !foreground)) continue;
    call.status = "stopped";
    if (!call.task.empty()) tasks.erase(call.task);
    if (std::string tail = ToolOutputFile(call.outputFile); !tail.empty()) {
      call.output = std::move(tail);
    }
    toolLocked(key, call);
  }
}

}  // namespace quav::session::harness::claude
