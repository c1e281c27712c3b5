// The items of a turn: the latest payload of each, agent messages whose text grows with every
// delta, tool calls with a short summary, a running command's output streamed at most once a
// second, and the display form of a command line.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "app/module/session/harness/routines.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

// Cap on the payloads kept for one turn; keepItemLocked makes room before it adds a new one.
constexpr size_t kMaxItems = 512;
// Bytes of live output kept for one running command; older bytes are dropped from the front.
constexpr size_t kLiveBytes = 65536;
constexpr base::Duration kOutputPace = base::kSecond;
// Put before streamed output by reportOutputLocked, even when nothing was cut from it yet.
constexpr std::string_view kTailMark = "…\n";

bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The tool status of an item's own status word, or of its notification when it names none.
std::string ToolStatus(const std::string& status, bool completed) {
  // The item's own final word wins, even in a start notification. Anything else, an empty word
  // included, follows the notification: an unknown word gives "completed" on completion and
  // "running" before it.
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

// Leaves flush null as well as asking the timer to stop. The timer's callback checks both once it
// has the lock, so one already waiting for the lock reports nothing.
void StopFlush(ToolState& state) {
  if (state.flush) state.flush->request_stop();
  state.flush.reset();
}

// The members of a tool's arguments that summarise it, in the order they are looked for.
struct ArgumentsLine {
  std::string Command;
  std::string FilePath;
  std::string Path;
  std::string Pattern;
  std::string URL;
  std::string Query;
  std::string Name;
  std::string Prompt;
  std::string Text;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"command", &ArgumentsLine::Command, rj::kLenient},
                 rj::Member{"file_path", &ArgumentsLine::FilePath, rj::kLenient},
                 rj::Member{"path", &ArgumentsLine::Path, rj::kLenient},
                 rj::Member{"pattern", &ArgumentsLine::Pattern, rj::kLenient},
                 rj::Member{"url", &ArgumentsLine::URL, rj::kLenient},
                 rj::Member{"query", &ArgumentsLine::Query, rj::kLenient},
                 rj::Member{"name", &ArgumentsLine::Name, rj::kLenient},
                 rj::Member{"prompt", &ArgumentsLine::Prompt, rj::kLenient},
                 rj::Member{"text", &ArgumentsLine::Text, rj::kLenient}};
};

struct QuestionLine {
  std::string Title;
  std::vector<std::string> Options;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"title", &QuestionLine::Title, rj::kLenient},
      rj::Member{"options", &QuestionLine::Options, rpcjson::kEach<std::string>, rj::kLenient}};
};

// When an item has exactly one of these, its command is shown in place of the item's own.
struct ActionLine {
  std::string Command;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"command", &ActionLine::Command, rj::kLenient}};
};

struct ChangeLine {
  std::string Path;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"path", &ChangeLine::Path, rj::kLenient}};
};

// What a turn reads of an item; the item itself is kept whole.
struct ItemLine {
  std::string ID;
  std::string Type;
  std::string Status;
  std::string Text;
  std::string Delivery;
  std::vector<QuestionLine> Questions;
  std::string Command;
  std::vector<ActionLine> Actions;
  // Optional so that an item without output can be told from one whose output is empty.
  std::optional<std::string> Output;
  std::vector<ChangeLine> Changes;
  std::string Server;
  std::string Tool;
  // Kept as a tree, since its shape depends on the tool called; argumentsSummary picks a line from
  // it.
  Json Arguments;
  std::string Query;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"id", &ItemLine::ID, rj::kLenient},
      rj::Member{"type", &ItemLine::Type, rj::kLenient},
      rj::Member{"status", &ItemLine::Status, rj::kLenient},
      rj::Member{"text", &ItemLine::Text, rj::kLenient},
      rj::Member{"delivery", &ItemLine::Delivery, rj::kLenient},
      rj::Member{"questions", &ItemLine::Questions, rpcjson::kEach<QuestionLine>, rj::kLenient},
      rj::Member{"command", &ItemLine::Command, rj::kLenient},
      rj::Member{"commandActions", &ItemLine::Actions, rpcjson::kEach<ActionLine>, rj::kLenient},
      rj::Member{"aggregatedOutput", &ItemLine::Output, rj::kLenient},
      rj::Member{"changes", &ItemLine::Changes, rpcjson::kEach<ChangeLine>, rj::kLenient},
      rj::Member{"server", &ItemLine::Server, rj::kLenient},
      rj::Member{"tool", &ItemLine::Tool, rj::kLenient},
      rj::Member{"arguments", &ItemLine::Arguments, rpcjson::kTree},
      rj::Member{"query", &ItemLine::Query, rj::kLenient}};
};

}  // namespace

// Completes a type nested in AppServerRun, so its methods can pass on a parsed item while ItemLine
// stays local to this source.
struct AppServerRun::ItemFields {
  ItemLine line;
};

std::string argumentsSummary(const Json* arguments) {
  if (!arguments || !arguments->is_object() || arguments->empty()) return {};
  if (std::optional<ArgumentsLine> a = rpcjson::ReadTreeRecord<ArgumentsLine>(*arguments)) {
    for (const std::string* v : {&a->Command, &a->FilePath, &a->Path, &a->Pattern, &a->URL,
                                 &a->Query, &a->Name, &a->Prompt, &a->Text}) {
      if (!v->empty()) return *v;
    }
  }
  return Encode(*arguments);
}

// Halves doubled backslashes inside double quotes, so that "C:\\dir\\a.txt" is shown as
// "C:\dir\a.txt". It is all or nothing: at the first construct that makes the change doubtful, the
// command is returned exactly as it came, never partly rewritten.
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
          // Within double quotes a backslash must come in a pair. An escaped quote therefore
          // returns here, which is why a quote met by this loop can be taken as the closing one.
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
        // The last backslash would now escape the closing quote: "C:\\dir\\" would turn into
        // "C:\dir\".
        if (k + 1 == text.size()) return command;
        // Includes the backslash itself, so four in a row, which halve to two, leave the command
        // unchanged.
        if (std::string_view("\r\n\"$\\`").find(text[k + 1]) != std::string_view::npos) {
          return command;
        }
      }
      out += '"';
      out += text;
      out += '"';
      i = j + 1;
    } else if (c == '\'') {
      // Single-quoted text is copied with both its quotes and its backslashes untouched; without a
      // closing quote the command is returned as it came.
      size_t j = command.find('\'', i + 1);
      if (j == std::string::npos) return command;
      out.append(command, i, j - i + 1);
      i = j + 1;
    } else if (c == '\\') {
      // Outside quotes a backslash is an escape itself, so no rewriting is attempted.
      return command;
    } else {
      out += c;
      ++i;
    }
  }
  return halved ? out : command;
}

// Replaces a known key in place, so an update never evicts anything. Only a new key on a full turn
// erases the container's first entry, before the insert, which keeps the size within kMaxItems.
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
  if (!turn) return;
  std::optional<ItemLine> read = rpcjson::ReadTreeRecord<ItemLine>(e.Item);
  if (!read) return;
  // Read once, for the tool report too.
  ItemFields fields{std::move(*read)};
  // Not const, because the questions are moved out of it further down, after the last reader of
  // them.
  ItemLine* line = &fields.line;
  const Json& item = e.Item;
  const std::string id = line->ID;
  if (id.empty()) return;
  // Kept before its type is looked at, so an item that no branch below handles is still recorded.
  // The key includes thread and turn, so equal ids from different threads do not overwrite each
  // other.
  keepItemLocked(turn, ItemKey{e.ThreadID, e.TurnID, id}, item);
  if (toolOfLocked(turn, fields, completed)) return;
  const std::string& type = line->Type;
  if (type == "agentMessage") {
    if (!completed) return;
    // The completed item carries the whole text, which replaces what the deltas built up.
    growLocked(turn, id, line->Text, true);
    if (line->Delivery != "async" || line->Questions.empty()) return;
    // A completion seen twice must not record the same questions twice.
    for (const AskedItem& a : turn->asked) {
      if (a.id == id) return;
    }
    AskedItem asked;
    asked.id = id;
    for (QuestionLine& q : line->Questions) {
      AsyncQuestion question;
      question.Title = std::move(q.Title);
      question.Options = std::move(q.Options);
      asked.questions.push_back(std::move(question));
    }
    turn->asked.push_back(std::move(asked));
  } else if (type == "subAgentActivity") {
    subAgentActivityLocked(turn, item, completed);
  } else if (type == "contextCompaction") {
    compactionItemLocked(turn, item, completed);
  }
}

// Adds a delta to a message, or with final set puts the whole text in its place. The first visible
// text enters the message into order and texts; from then on a final text is taken even if blank.
void AppServerRun::growLocked(const std::shared_ptr<RootTurn>& turn, std::string_view item,
                              std::string_view text, bool final) {
  if (!turn || item.empty()) return;
  auto known = turn->texts.find(item);
  bool append = false;
  if (known == turn->texts.end()) {
    // White space alone is held back, so that a message appears with its first visible text.
    std::string key(item);
    std::string now;
    // Only a delta continues the white space held back: "\n" and then "Hi" first appear as "\nHi".
    // A final text is already whole.
    if (!final) now = turn->blank[key];
    now += text;
    if (Blank(now)) {
      if (final) {
        turn->blank.erase(key);
      } else {
        turn->blank[key] = std::move(now);
      }
      return;
    }
    turn->blank.erase(key);
    turn->order.push_back(key);
    known = turn->texts.emplace(std::move(key), std::move(now)).first;
  } else if (final) {
    known->second = text;
  } else {
    // A delta costs its own length: the text kept grows in place, and a reader that appends
    // is given the delta alone (folded into the update still waiting when there is one).
    known->second += text;
    append = spec.Appending;
  }
  // A delta that arrives after the turn ended is reported as final too.
  const bool ends = final || turn->ended;
  // A streamed reply names one message in each of its many pieces: its id is made once.
  if (turn->streamedMessage.empty() || turn->streamedItem != item) {
    turn->streamedItem = item;
    turn->streamedMessage = turn->id;
    turn->streamedMessage += '/';
    turn->streamedMessage += item;
  }
  const std::string& message = turn->streamedMessage;
  // Captures locals by reference, so it must not be kept beyond this call.
  auto fill = [&](Observation& o) {
    o.Kind = KindMessage;
    o.TurnID = turn->id;
    o.MessageID = message;
    o.Final = ends;
    o.Append = append;
    if (append) {
      o.Text = text;
    } else {
      o.Text = known->second;
    }
  };
  if (append && !ends) {
    static const std::string kNoModel;
    q->EmitAdded(turn->id, message, text, kNoModel, fill);
    return;
  }
  Observation o;
  fill(o);
  emit(std::move(o));
}

// For callers that hold only the raw item. The result is that of toolOfLocked, and false for an
// item that cannot be read.
bool AppServerRun::toolLocked(const std::shared_ptr<RootTurn>& turn, const Json& item,
                              bool completed) {
  if (!turn) return false;
  std::optional<ItemLine> line = rpcjson::ReadTreeRecord<ItemLine>(item);
  if (!line) return false;
  return toolOfLocked(turn, ItemFields{std::move(*line)}, completed);
}

// True means the item is a tool call, even if nothing was reported because the tool had already
// finished. False lets itemLocked go on to the other types.
bool AppServerRun::toolOfLocked(const std::shared_ptr<RootTurn>& turn, const ItemFields& fields,
                                bool completed) {
  if (!turn) return false;
  const ItemLine* line = &fields.line;
  const std::string id = line->ID;
  if (id.empty()) return false;
  const std::string& type = line->Type;
  harness::Tool tool;
  if (type == "commandExecution") {
    std::string command = line->Command;
    // With several actions no single one stands for the command, so the item's own line is used.
    if (line->Actions.size() == 1 && !line->Actions.front().Command.empty()) {
      command = line->Actions.front().Command;
    }
    tool.Name = "commandExecution";
    tool.Summary = SummaryLine(command);
    tool.Input = harness::ToolInput(command);
    if (line->Output) tool.Output = harness::ToolOutputTail(*line->Output);
  } else if (type == "fileChange") {
    std::string paths;
    for (const ChangeLine& change : line->Changes) {
      if (change.Path.empty()) continue;
      if (!paths.empty()) paths += ", ";
      paths += PathWithin(change.Path, spec.WorkingDir);
    }
    tool.Name = "fileChange";
    tool.Summary = SummaryLine(paths);
  } else if (type == "mcpToolCall") {
    const std::string& server = line->Server;
    const std::string& name = line->Tool;
    // Returns before the turn's tools are touched, so no entry is created for a call that cannot
    // be named.
    if (server.empty() || name.empty()) return false;
    tool.Name = "mcp__" + server + "__" + name;
    tool.Summary = SummaryLine(argumentsSummary(&line->Arguments));
  } else if (type == "webSearch") {
    tool.Name = "webSearch";
    tool.Summary = SummaryLine(line->Query);
  } else {
    return false;
  }

  auto known = turn->tools.find(id);
  // A tool that has left "running" is never reopened: a late start, a repeated completion or one
  // that follows stopToolsLocked changes nothing.
  if (known != turn->tools.end() && known->second.tool.Status != "running") return true;
  ToolState& state = turn->tools[id];
  tool.ID = id;
  tool.Status = ToolStatus(line->Status, completed);
  // While it runs, what was streamed stays on screen until the item brings output of its own.
  if (tool.Status == "running" && tool.Output.empty()) tool.Output = state.tool.Output;
  // Otherwise a pending timer would outlive the state it was set for.
  if (tool.Status != "running") StopFlush(state);
  // Replaces only the displayed tool; the live buffer and the pacing fields stay, so streaming
  // goes on across updates.
  state.tool = tool;
  emit(ToolReport(*turn, tool));
  return true;
}

// Collects a running command's output and reports it at once if kOutputPace has passed since the
// last report, else by one timer. Output for a tool not yet known is dropped, not held for later.
void AppServerRun::toolOutputLocked(const std::shared_ptr<RootTurn>& turn, std::string_view item,
                                    std::string_view delta) {
  if (!turn || delta.empty()) return;
  auto it = turn->tools.find(item);
  if (it == turn->tools.end()) return;
  ToolState& state = it->second;
  if (state.tool.Status != "running" || state.tool.Name != "commandExecution") return;
  state.live += delta;
  // With 65530 bytes held, a delta of 10 makes 65540, and the oldest 4 are erased.
  if (state.live.size() > kLiveBytes) state.live.erase(0, state.live.size() - kLiveBytes);
  const base::Instant now = clockRef().Steady();
  // The first output goes out without waiting; reported is needed because sent means nothing
  // before the first report.
  if (!state.reported || now - state.sent >= kOutputPace) {
    reportOutputLocked(turn, state);
    return;
  }
  // The pending timer reads the buffer when it fires, so it will include this delta as well.
  if (state.flush) return;
  // A delta 300 ms after the last report waits the remaining 700 ms. The item's name is copied
  // because the view may be gone by then, and the tool is looked up again instead of keeping a
  // reference to its state.
  state.flush = after(kOutputPace - (now - state.sent), [this, turn, item = std::string(item)] {
    std::lock_guard lock(mu);
    auto found = turn->tools.find(item);
    if (found == turn->tools.end()) return;
    ToolState& due = found->second;
    // A timer stopped after it woke reports nothing: its tool has left the running state.
    if (!due.flush || due.flush->stop_requested()) return;
    // Cleared before reporting, so that the next delta can set a new timer.
    due.flush.reset();
    if (!q->Closed()) reportOutputLocked(turn, due);
  });
}

// Stores the output in the tool as well as sending it, which lets toolOfLocked carry it over to an
// update without output. Setting sent and reported here paces direct and timed reports alike.
void AppServerRun::reportOutputLocked(const std::shared_ptr<RootTurn>& turn, ToolState& state) {
  if (!turn || state.tool.Status != "running") return;
  std::string output = harness::ToolOutputTail(state.live);
  // Does not add a second mark to a tail that already begins with one.
  if (!output.starts_with(kTailMark)) output.insert(0, kTailMark);
  state.tool.Output = std::move(output);
  state.sent = clockRef().Steady();
  state.reported = true;
  emit(ToolReport(*turn, state.tool));
}

// Hands the reports back instead of emitting them, so the caller must send them. Tools that had
// finished keep their status and yield no report, and a second call returns nothing unless a new
// tool has started.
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
