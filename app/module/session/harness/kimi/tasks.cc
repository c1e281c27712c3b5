// What Kimi's log tells besides turns and messages: tool calls of the turns the protocol does
// not report, shell commands sent to the background and their ends, sub-agents and the goal.
// All of it runs under the run lock: from logEvent on the follower, or (the background task's
// hand-over and end) from the protocol's tool handling on the read task.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "app/module/session/harness/kimi/run.h"
#include "app/module/session/harness/routines.h"

namespace quav::session::harness::kimi {
namespace {

// The key of a call (or of a sub-agent by its parent call) taken from the log: Kimi's turn
// number, ":" and the call's id.
std::string LogKey(int64_t n, const std::string& id) { return std::to_string(n) + ":" + id; }

// A decimal turn number as the log's loop events write it; none for anything else.
std::optional<int64_t> TurnNumber(std::string_view s) {
  // Eighteen digits is the most that cannot overflow here: 999,999,999,999,999,999 is below the
  // int64_t maximum of about 9.22e18, so the loop needs no check of its own. "12" goes 1, then 12;
  // "-1" and "1a" give none.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A logged tool's arguments: an object, or a JSON text of one.
Json ArgsOfLogged(const Json& args) {
  if (args.is_object()) return args;
  if (args.is_string()) return argsOf(args.get<std::string>());
  return nullptr;
}

// Text passes through as it is, null becomes empty, and any other JSON is encoded, so the caller
// can look for a background task's id in every shape of output.
std::string OutputText(const Json& output) {
  if (output.is_string()) return output.get<std::string>();
  if (output.is_null()) return {};
  return rpcjson::Encode(output);
}

// A key that is not listed leaves the turn unchanged.
void Unrun(Turn& t, const std::string& key) {
  t.running.erase(std::remove(t.running.begin(), t.running.end(), key), t.running.end());
}

// Only a start seen by taskLogged counts: an entry made by backgroundCallLocked alone has running
// false.
int RunningTasks(const std::map<std::string, std::shared_ptr<BgTask>>& tasks) {
  int n = 0;
  for (const auto& [id, task] : tasks) n += task->running ? 1 : 0;
  return n;
}

// Output, Edits and the background fields stay unset; each caller adds those its observation
// needs.
harness::Tool ToolOf(const std::string& id, const Call& c, std::string status) {
  harness::Tool tool;
  tool.ID = id;
  tool.Name = c.name;
  tool.Summary = c.summary;
  tool.Description = c.description;
  tool.Status = std::move(status);
  tool.Input = c.input;
  return tool;
}

Observation ToolObservation(std::string turn, harness::Tool tool) {
  Observation o;
  o.Kind = KindTool;
  o.TurnID = std::move(turn);
  o.Tool = std::move(tool);
  return o;
}

// A wall-clock count of milliseconds as a duration, held within range.
base::Duration Millis(int64_t ms) {
  // The largest count whose product with a million still fits in int64_t: 9,223,372,036,854 ms. A
  // negative count becomes 0.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000;
  return base::kMillisecond * std::clamp<int64_t>(ms, 0, kMax);
}

}  // namespace

// callTurns and callOrder hold the same ids. A repeated id takes the new turn number but keeps its
// place in callOrder; queued twice, its first removal would forget a call still noted.
void Krun::callTurnLocked(const std::string& callID, int64_t n) {
  auto [it, fresh] = callTurns.insert_or_assign(callID, n);
  if (!fresh) return;
  callOrder.push_back(callID);
  while (callOrder.size() > kMaxCallTurns) {
    callTurns.erase(callOrder.front());
    callOrder.pop_front();
  }
}

void Krun::toolLogged(const WireEvent& e) {
  if (!e.event) return;
  const WireLoopEvent& ev = *e.event;
  if (ev.type != "tool.call" && ev.type != "tool.result") return;
  int64_t n = 0;
  // Only the call's own event is read for a turn number; its result takes the number noted under
  // the call's id, or 0 when none is. The number is noted before the turn is looked up, so
  // subagentLogged can use it even when loggedLocked gives no turn.
  if (ev.type == "tool.call") {
    std::optional<int64_t> read = TurnNumber(ev.turnID);
    if (!read) return;
    n = *read;
    callTurnLocked(ev.toolCallID, n);
  } else if (auto it = callTurns.find(ev.toolCallID); it != callTurns.end()) {
    n = it->second;
  }
  std::shared_ptr<Turn> t = loggedLocked(n);
  if (!t) return;
  loggedToolLocked(t, n, ev.type, ev.toolCallID, ev.name, ev.args, ev.output, ev.isError);
}

void Krun::loggedToolLocked(const std::shared_ptr<Turn>& t, int64_t n, const std::string& type,
                            const std::string& callID, const std::string& name, const Json& args,
                            const Json& output, bool isError) {
  // Call abc of Kimi's turn 3 is "3:abc" in calls, in the turn's running list and as the tool's id
  // in observations, so the result must arrive with the same n as the call.
  const std::string key = LogKey(n, callID);
  if (type == "tool.call") {
    // A quiet tool leaves no entry in calls, so its result is dropped by the lookup further down.
    if (quietTool(name)) return;
    auto c = std::make_shared<Call>();
    c->name = name;
    c->args = ArgsOfLogged(args);
    c->whole = true;
    Described d = describe(c->name, c->args);
    c->summary = std::move(d.summary);
    c->description = std::move(d.description);
    c->input = std::move(d.input);
    c->edits = edits(c->name, c->args, spec.WorkingDir);
    c->plan = c->name == "ExitPlanMode";
    calls[key] = c;
    // A call logged twice replaces its record but is listed once.
    if (std::find(t->running.begin(), t->running.end(), key) == t->running.end()) {
      t->running.push_back(key);
    }
    t->said = true;
    harness::Tool tool = ToolOf(key, *c, "running");
    tool.Edits = c->edits;
    emit(ToolObservation(t->id, std::move(tool)));
    return;
  }
  auto it = calls.find(key);
  if (it == calls.end()) return;
  std::shared_ptr<Call> c = it->second;
  const std::string text = OutputText(output);
  // The call leaves the turn before the outcome is sorted out, so one sent to the background no
  // longer counts among the turn's running calls. The copy in c keeps the record alive past the
  // erase.
  Unrun(*t, key);
  calls.erase(it);
  std::string shown = c->input.empty() ? std::string() : ToolOutputTail(text);
  // A failed call's text is never searched for a task id; it ends the call at once.
  if (!isError) {
    if (std::string task = backgroundTask(text); !task.empty()) {
      backgroundCallLocked(t, key, c, task);
      return;
    }
  }
  harness::Tool tool = ToolOf(key, *c, isError ? "failed" : "completed");
  tool.Output = std::move(shown);
  tool.Edits = c->edits;
  emit(ToolObservation(t->id, std::move(tool)));
}

void Krun::backgroundCallLocked(const std::shared_ptr<Turn>& t, const std::string& toolID,
                                std::shared_ptr<Call> c, const std::string& taskID) {
  // The entry may already exist, since taskLogged can see the task before its tool result arrives.
  // The shared pointer is copied out of the map because taskEndedLocked erases the slot that the
  // reference names.
  std::shared_ptr<BgTask>& slot = tasks[taskID];
  if (!slot) slot = std::make_shared<BgTask>();
  std::shared_ptr<BgTask> task = slot;
  task->turn = t ? t->id : std::string();
  task->call = toolID;
  task->c = std::move(c);
  if (!task->ended.empty()) {
    // The log told the task's end before its tool result came.
    taskEndedLocked(taskID, task);
    return;
  }
  // The tool's result has come, yet the call is reported as running under the same id;
  // taskEndedLocked sends its final status later.
  harness::Tool tool = ToolOf(toolID, *task->c, "running");
  tool.Background = "shell";
  tool.Task = taskID;
  tool.OutputFile = taskOutputFile(logDir, taskID);
  emit(ToolObservation(task->turn, std::move(tool)));
}

void Krun::taskLogged(bool started, const WireEvent& e) {
  if (!e.info || e.info->taskID.empty()) return;
  const WireTaskInfo& info = *e.info;
  // Counted before the entry changes, so the count is reported only when it moves: a second start
  // of one running task emits nothing.
  const int before = RunningTasks(tasks);
  std::shared_ptr<BgTask>& slot = tasks[info.taskID];
  if (!slot) {
    slot = std::make_shared<BgTask>();
    // Ends of tasks whose tool call never shows are forgotten, oldest id first, past the bound.
    for (auto it = tasks.begin(); tasks.size() > kMaxTasks && it != tasks.end();) {
      // The new entry has neither a call nor the running flag yet, so it must be exempted by id.
      // Tasks that run or have their call are kept, which lets the map exceed the bound.
      if (it->first != info.taskID && !it->second->c && !it->second->running) {
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::shared_ptr<BgTask> task = tasks[info.taskID];
  task->running = started;
  if (!started) {
    task->output = e.outputTail;
    const std::string& s = info.status;
    // These are tested before the exit code, so a killed task with exit code 137 is stopped, not
    // failed. A status of no listed name with exit code 1 is failed; with 0 or no code it is
    // completed.
    if (s == "killed" || s == "cancelled" || s == "stopped" || s == "lost") {
      task->ended = "stopped";
    } else if (s == "failed" || s == "timed_out" || (info.exitCode && *info.exitCode != 0)) {
      task->ended = "failed";
    } else {
      task->ended = "completed";
    }
    // Without its call the end stays in the entry until backgroundCallLocked supplies one.
    if (task->c) taskEndedLocked(info.taskID, task);
  }
  const int after = RunningTasks(tasks);
  if (after != before) {
    Observation o;
    o.Kind = KindBackground;
    if (std::shared_ptr<Turn> running = runningLocked()) o.TurnID = running->id;
    o.Background = after;
    emit(std::move(o));
  }
}

// The erase drops the map's hold on the task, so the caller must pass a pointer of its own, not
// the map's slot. The output tail from the log comes first; the task's output file is read only
// when that is empty.
void Krun::taskEndedLocked(const std::string& taskID, const std::shared_ptr<BgTask>& task) {
  tasks.erase(taskID);
  const std::string file = taskOutputFile(logDir, taskID);
  std::string output = ToolOutputTail(task->output);
  if (output.empty() && !file.empty()) output = ToolOutputFile(file);
  harness::Tool tool;
  if (task->c) tool = ToolOf(task->call, *task->c, task->ended);
  tool.ID = task->call;
  tool.Status = task->ended;
  tool.Background = "shell";
  tool.Task = taskID;
  tool.Output = std::move(output);
  tool.OutputFile = file;
  emit(ToolObservation(task->turn, std::move(tool)));
}

void Krun::subagentLogged(const WireEvent& e) {
  if (e.subagentID.empty()) return;
  if (e.type == "subagent.spawned") {
    // An Agent call the protocol reported keeps the id it was reported by: one run in the
    // background ends only in the log, and must end under that id.
    if (!e.parentToolCallID.empty() && subagents.count(e.parentToolCallID)) {
      logSubagents[e.subagentID] = e.parentToolCallID;
      return;
    }
    // The turn noted for the parent call wins over the log's current turn, as the call may belong
    // to another one.
    int64_t n = logTurn;
    if (auto it = callTurns.find(e.parentToolCallID); it != callTurns.end()) n = it->second;
    const std::string key = LogKey(n, e.parentToolCallID);
    logSubagents[e.subagentID] = key;
    // Past the bound every note whose key is no longer in subagents goes at once. The new note is
    // exempt because its subagents entry is made only below.
    if (logSubagents.size() > kMaxLogSubagents) {
      for (auto it = logSubagents.begin(); it != logSubagents.end();) {
        if (it->first != e.subagentID && !subagents.count(it->second)) {
          it = logSubagents.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::shared_ptr<Turn> t = loggedLocked(n);
    // The note above remains even without a turn, so the end can still be matched to a call the
    // protocol reports later. A repeated spawn emits nothing.
    if (!t || subagents.count(key)) return;
    subagents[key] = t->id;
    harness::Subagent s;
    s.ID = key;
    s.Label = e.description;
    s.Kind = e.subagentName;
    s.Model = e.model;
    s.Status = "running";
    emit(subagentSeen(t->id, std::move(s)));
    return;
  }
  auto noted = logSubagents.find(e.subagentID);
  if (noted == logSubagents.end()) return;
  std::string key = noted->second;
  auto running = subagents.find(key);
  if (running == subagents.end()) {
    // Spawned in the log before the protocol reported its Agent call: the call's own id.
    if (size_t colon = key.find(':'); colon != std::string::npos) {
      running = subagents.find(key.substr(colon + 1));
      if (running != subagents.end()) key = running->first;
    }
  }
  if (running == subagents.end()) return;
  // The turn is copied before its entry goes. Both maps forget the sub-agent, so a second end
  // finds nothing and emits nothing.
  const std::string turn = running->second;
  subagents.erase(running);
  logSubagents.erase(noted);
  harness::Subagent s;
  s.ID = key;
  s.Status = e.type == "subagent.failed"      ? "failed"
             : e.type == "subagent.completed" ? "completed"
                                              : "stopped";
  emit(subagentSeen(turn, std::move(s)));
}

void Krun::goalLogged(const WireEvent& e) {
  std::string turn;
  if (std::shared_ptr<Turn> running = runningLocked()) turn = running->id;
  if (e.type == "goal.clear") {
    // Completion was already emitted when the status changed, so clearing a complete goal is
    // silent. Clearing any other emits a goal observation with no goal in it.
    if (!goal) return;
    const bool complete = goal->Status == "complete";
    goal.reset();
    if (complete) return;
    Observation o;
    o.Kind = KindGoal;
    o.TurnID = turn;
    emit(std::move(o));
    return;
  }
  // A new goal replaces the old one with its counters, then falls through, so the fields of the
  // same event are applied and one observation is sent.
  if (e.type == "goal.create") {
    harness::Goal g;
    g.Objective = e.objective;
    g.Status = "active";
    g.ByAgent = e.actor != "user";
    goal = std::move(g);
  }
  if (!goal) return;
  if (e.status == "active" || e.status == "paused" || e.status == "complete") {
    goal->Status = e.status;
  } else if (!e.status.empty()) {
    goal->Status = "blocked";
  }
  // The figures replace the earlier ones rather than add to them, and an absent one leaves its old
  // value.
  if (e.tokensUsed) goal->TokensUsed = *e.tokensUsed;
  if (e.wallClockMs) goal->TimeUsed = Millis(*e.wallClockMs);
  if (e.tokenBudget) goal->TokenBudget = *e.tokenBudget;
  Observation o;
  o.Kind = KindGoal;
  o.TurnID = turn;
  // The time is stamped on the emitted copy only; the stored goal stays without it.
  harness::Goal copy = *goal;
  copy.UpdatedAt = clockRef().Now();
  o.Goal = std::move(copy);
  emit(std::move(o));
}

}  // namespace quav::session::harness::kimi
