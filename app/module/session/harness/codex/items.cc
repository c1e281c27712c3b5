// The items of a turn: the latest payload of each, agent messages whose text grows with every
// delta, tool calls with a short summary, a running command's output streamed at most once a
// second, and the display form of a command line.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/routines.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

constexpr size_t kMaxItems = 512;
constexpr size_t kLiveBytes = 65536;
constexpr base::Duration kOutputPace = base::kSecond;
constexpr std::string_view kTailMark = "…\n";

bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The tool status of an item's own status word, or of its notification when it names none.
std::string ToolStatus(const std::string& status, bool completed) {
  if (status == "failed") return "failed";
  if (status == "declined") return "stopped";
  if (status == "completed") return "completed";
  return completed ? "completed" : "running";
}

Observation ToolReport(const RootTurn& turn, const harness::Tool& tool) {
  Observation o;
  o.Kind = KindTool;
  o.TurnID = turn.id;
  o.Tool = tool;
  return o;
}

void StopFlush(ToolState& state) {
  if (state.flush) state.flush->request_stop();
  state.flush.reset();
}

}  // namespace

std::string argumentsSummary(const Json* arguments) {
  if (!arguments || !arguments->is_object() || arguments->empty()) return {};
  for (std::string_view name :
       {"command", "file_path", "path", "pattern", "url", "query", "name", "prompt", "text"}) {
    if (std::string v = Text(*arguments, name); !v.empty()) return v;
  }
  return Encode(*arguments);
}

std::string displayCommand(const std::string& command) {
  if (command.find("\\\\") == std::string::npos) return command;
  const size_t n = command.size();
  std::string out;
  out.reserve(n);
  bool halved = false;
  size_t i = 0;
  while (i < n) {
    const char c = command[i];
    if (c == '"') {
      std::string text;
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        const char d = command[j];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          if (j + 1 >= n || command[j + 1] != '\\') return command;
          text += '\\';
          halved = true;
          j += 2;
          continue;
        }
        text += d;
        ++j;
      }
      if (!closed) return command;
      // A single backslash where the shell would read it as an escape changes the command's
      // meaning: then the doubled form is the honest one to show.
      for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] != '\\') continue;
        if (k + 1 == text.size()) return command;
        if (std::string_view("\r\n\"$\\`").find(text[k + 1]) != std::string_view::npos) {
          return command;
        }
      }
      out += '"';
      out += text;
      out += '"';
      i = j + 1;
    } else if (c == '\'') {
      size_t j = command.find('\'', i + 1);
      if (j == std::string::npos) return command;
      out.append(command, i, j - i + 1);
      i = j + 1;
    } else if (c == '\\') {
      return command;
    } else {
      out += c;
      ++i;
    }
  }
  return halved ? out : command;
}

void AppServerRun::keepItemLocked(const std::shared_ptr<RootTurn>& turn, ItemKey key,
                                  const Json& item) {
  auto it = turn->items.find(key);
  if (it != turn->items.end()) {
    it->second = item;
    return;
  }
  if (turn->items.size() >= kMaxItems) turn->items.erase(turn->items.begin());
  turn->items.emplace(std::move(key), item);
}

void AppServerRun::itemLocked(const std::shared_ptr<RootTurn>& turn, bool completed,
                              const Event& e) {
  if (!turn || !e.Item.is_object()) return;
  const Json& item = e.Item;
  const std::string id = Text(item, "id");
  if (id.empty()) return;
  keepItemLocked(turn, ItemKey{e.ThreadID, e.TurnID, id}, item);
  if (toolLocked(turn, item, completed)) return;
  const std::string type = Text(item, "type");
  if (type == "agentMessage") {
    if (!completed) return;
    growLocked(turn, id, Text(item, "text"), true);
    const Json* questions = List(item, "questions");
    if (Text(item, "delivery") != "async" || !questions || !questions->is_array() ||
        questions->empty()) {
      return;
    }
    for (const AskedItem& a : turn->asked) {
      if (a.id == id) return;
    }
    AskedItem asked;
    asked.id = id;
    for (const Json& q : *questions) {
      AsyncQuestion question;
      question.Title = Text(q, "title");
      if (const Json* options = List(q, "options"); options && options->is_array()) {
        for (const Json& option : *options) question.Options.push_back(AsText(option));
      }
      asked.questions.push_back(std::move(question));
    }
    turn->asked.push_back(std::move(asked));
  } else if (type == "subAgentActivity") {
    subAgentActivityLocked(turn, item, completed);
  } else if (type == "contextCompaction") {
    compactionItemLocked(turn, item, completed);
  }
}

void AppServerRun::growLocked(const std::shared_ptr<RootTurn>& turn, const std::string& item,
                              const std::string& text, bool final) {
  if (!turn || item.empty()) return;
  std::string now;
  auto known = turn->texts.find(item);
  if (known == turn->texts.end()) {
    // White space alone is held back, so that a message appears with its first visible text.
    now = final ? text : turn->blank[item] + text;
    if (Blank(now)) {
      if (final) {
        turn->blank.erase(item);
      } else {
        turn->blank[item] = std::move(now);
      }
      return;
    }
    turn->blank.erase(item);
    turn->order.push_back(item);
  } else {
    now = final ? text : known->second + text;
  }
  turn->texts[item] = now;
  Observation o;
  o.Kind = KindMessage;
  o.TurnID = turn->id;
  o.MessageID = turn->id + "/" + item;
  o.Text = std::move(now);
  o.Final = final || turn->ended;
  emit(std::move(o));
}

bool AppServerRun::toolLocked(const std::shared_ptr<RootTurn>& turn, const Json& item,
                              bool completed) {
  if (!turn || !item.is_object()) return false;
  const std::string id = Text(item, "id");
  if (id.empty()) return false;
  const std::string type = Text(item, "type");
  harness::Tool tool;
  if (type == "commandExecution") {
    std::string command = Text(item, "command");
    if (const Json* actions = List(item, "commandActions");
        actions && actions->is_array() && actions->size() == 1) {
      if (std::string one = Text(actions->front(), "command"); !one.empty()) {
        command = std::move(one);
      }
    }
    tool.Name = "commandExecution";
    tool.Summary = SummaryLine(command);
    tool.Input = harness::ToolInput(command);
    if (std::optional<std::string> output = OptText(item, "aggregatedOutput")) {
      tool.Output = harness::ToolOutputTail(*output);
    }
  } else if (type == "fileChange") {
    std::string paths;
    if (const Json* changes = List(item, "changes"); changes && changes->is_array()) {
      for (const Json& change : *changes) {
        std::string path = Text(change, "path");
        if (path.empty()) continue;
        if (!paths.empty()) paths += ", ";
        paths += PathWithin(path, spec.WorkingDir);
      }
    }
    tool.Name = "fileChange";
    tool.Summary = SummaryLine(paths);
  } else if (type == "mcpToolCall") {
    const std::string server = Text(item, "server");
    const std::string name = Text(item, "tool");
    if (server.empty() || name.empty()) return false;
    tool.Name = "mcp__" + server + "__" + name;
    const Json* arguments = Member(item, "arguments");
    tool.Summary = SummaryLine(argumentsSummary(arguments));
  } else if (type == "webSearch") {
    tool.Name = "webSearch";
    tool.Summary = SummaryLine(Text(item, "query"));
  } else {
    return false;
  }

  auto known = turn->tools.find(id);
  if (known != turn->tools.end() && known->second.tool.Status != "running") return true;
  ToolState& state = turn->tools[id];
  tool.ID = id;
  tool.Status = ToolStatus(Text(item, "status"), completed);
  // While it runs, what was streamed stays on screen until the item brings output of its own.
  if (tool.Status == "running" && tool.Output.empty()) tool.Output = state.tool.Output;
  if (tool.Status != "running") StopFlush(state);
  state.tool = tool;
  emit(ToolReport(*turn, tool));
  return true;
}

void AppServerRun::toolOutputLocked(const std::shared_ptr<RootTurn>& turn, const std::string& item,
                                    const std::string& delta) {
  if (!turn || delta.empty()) return;
  auto it = turn->tools.find(item);
  if (it == turn->tools.end()) return;
  ToolState& state = it->second;
  if (state.tool.Status != "running" || state.tool.Name != "commandExecution") return;
  state.live += delta;
  if (state.live.size() > kLiveBytes) state.live.erase(0, state.live.size() - kLiveBytes);
  const base::Instant now = clockRef().Steady();
  if (!state.reported || now - state.sent >= kOutputPace) {
    reportOutputLocked(turn, state);
    return;
  }
  if (state.flush) return;
  state.flush = after(kOutputPace - (now - state.sent), [this, turn, item] {
    std::lock_guard lock(mu);
    auto found = turn->tools.find(item);
    if (found == turn->tools.end()) return;
    ToolState& due = found->second;
    // A timer stopped after it woke reports nothing: its tool has left the running state.
    if (!due.flush || due.flush->stop_requested()) return;
    due.flush.reset();
    if (!q->Closed()) reportOutputLocked(turn, due);
  });
}

void AppServerRun::reportOutputLocked(const std::shared_ptr<RootTurn>& turn, ToolState& state) {
  if (!turn || state.tool.Status != "running") return;
  std::string output = harness::ToolOutputTail(state.live);
  if (!output.starts_with(kTailMark)) output.insert(0, kTailMark);
  state.tool.Output = std::move(output);
  state.sent = clockRef().Steady();
  state.reported = true;
  emit(ToolReport(*turn, state.tool));
}

std::vector<Observation> AppServerRun::stopToolsLocked(const std::shared_ptr<RootTurn>& turn) {
  std::vector<Observation> out;
  if (!turn) return out;
  for (auto& [id, state] : turn->tools) {
    StopFlush(state);
    if (state.tool.Status != "running") continue;
    state.tool.Status = "stopped";
    out.push_back(ToolReport(*turn, state.tool));
  }
  return out;
}

}  // namespace quav::session::harness::codex
