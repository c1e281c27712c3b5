// What the program reports about itself: start-up facts, compaction, retries, background tasks
// and subagents, warnings, resets, refusals and its slash commands.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/run.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace quav::session::harness::claude {
namespace {

// A command name as the program reports it, without one leading slash.
std::string Bare(std::string_view name) {
  // At most one slash goes: "/compact" becomes "compact", "//x" becomes "/x", and "/" becomes an
  // empty name, which the callers skip.
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

std::vector<std::string> SortedUnique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Appends the adapter's own commands whose names the list lacks, in their fixed order.
void AppendOwn(std::vector<harness::Command>& list) {
  // Names are compared exactly, so callers strip slashes first. Where both sides have a name, the
  // program's entry stays and the adapter's is left out.
  std::set<std::string> have;
  for (const harness::Command& c : list) have.insert(c.Name);
  for (const harness::Command& c : ownCommands()) {
    if (!have.contains(c.Name)) list.push_back(c);
  }
}

// Clamps instead of letting the narrowing cast change the value: with a 32-bit int, 3000000000
// becomes 2147483647.
int Small(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX)); }

}  // namespace

// Reports at most one compaction outcome for the current t; the first to arrive wins and later
// ones are dropped. The caller fills in the outcome and any token counts or error, while kind and
// turn are set here.
void ClaudeRun::compactionLocked(Observation o) {
  if (t.compacted) return;
  t.compacted = true;
  o.Kind = KindCompaction;
  o.TurnID = turn;
  emitLocked(std::move(o));
}

// Applies a change to the running set and reports the new count only if the size moved. Repeated
// inserts or erases of the same id are therefore silent, and so is replacing {a, b} with {b, c},
// though the set itself is still updated.
void ClaudeRun::countLocked(const std::function<void(std::set<std::string>&)>& change) {
  const size_t before = running.size();
  change(running);
  if (running.size() == before) return;
  Observation o;
  o.Kind = KindBackground;
  o.Background = Small(static_cast<int64_t>(running.size()));
  emitLocked(std::move(o));
}

// Replaces the known commands with a full list. The details are kept by bare name so that
// initLocked, which receives names only, can look them up later. This always emits, even when
// nothing changed.
void ClaudeRun::commandsLocked(const std::vector<harness::Command>& list) {
  commands.clear();
  names.clear();
  std::vector<harness::Command> shown;
  for (const harness::Command& c : list) {
    std::string name = Bare(c.Name);
    if (name.empty()) continue;
    harness::Command cmd = c;
    cmd.Name = name;
    commands[name] = cmd;
    names.push_back(std::move(name));
    shown.push_back(std::move(cmd));
  }
  // Sorted before the adapter's own commands are appended, so names holds only what the program
  // reported and can be compared directly with the list in a later init.
  names = SortedUnique(std::move(names));
  AppendOwn(shown);
  Observation o;
  o.Kind = KindCommands;
  o.Commands = std::move(shown);
  emitLocked(std::move(o));
}

// Takes in start-up facts, which may arrive repeatedly. An empty field means no news, and a value
// equal to the stored one is not reported again.
void ClaudeRun::initLocked(const Event& e) {
  if (!e.SessionID.empty() && e.SessionID != conv) {
    conv = e.SessionID;
    Observation o;
    o.Kind = KindConversation;
    o.Conversation = conv;
    emitLocked(std::move(o));
  }
  // Ends the state begun by conversation_reset, whether or not the conversation id changed.
  resetting = false;
  if (!e.Cwd.empty() && e.Cwd != cwd) {
    cwd = e.Cwd;
    Observation o;
    o.Kind = KindFolder;
    o.Path = cwd;
    emitLocked(std::move(o));
  }
  // Model, mode and version share one observation, sent only if at least one is new; unchanged
  // fields stay unset in it.
  Observation s;
  s.Kind = KindSettings;
  bool changed = false;
  if (!e.Model.empty() && e.Model != model) {
    model = e.Model;
    s.Model = model;
    changed = true;
  }
  if (!e.PermissionMode.empty() && e.PermissionMode != mode) {
    mode = e.PermissionMode;
    s.Mode = mode;
    changed = true;
  }
  // Unlike model and mode, the version is taken once and later values are ignored.
  if (!e.Version.empty() && version.empty()) {
    version = e.Version;
    s.Version = version;
    changed = true;
  }
  if (changed) emitLocked(std::move(s));

  // A null list means the event said nothing about commands, so the known ones stand. An empty
  // list is a real report and is compared like any other.
  if (!e.SlashCommands) return;
  std::vector<std::string> reported;
  reported.reserve(e.SlashCommands->size());
  for (const std::string& n : *e.SlashCommands) reported.push_back(Bare(n));
  std::vector<std::string> sorted = reported;
  // commandsLocked never stores empty names, so they must go here too or the comparison below
  // would see a difference. Order and duplicates don't count: b, a, b matches stored a, b.
  std::erase(sorted, std::string());
  sorted = SortedUnique(std::move(sorted));
  if (sorted == names) return;
  names = std::move(sorted);
  std::vector<harness::Command> shown;
  for (std::string& n : reported) {
    if (n.empty()) continue;
    auto known = commands.find(n);
    // A name seen in an earlier full list keeps its stored details; a new one is shown with its
    // name alone. The program's order is preserved.
    if (known != commands.end()) {
      shown.push_back(known->second);
    } else {
      harness::Command c;
      c.Name = std::move(n);
      shown.push_back(std::move(c));
    }
  }
  AppendOwn(shown);
  Observation o;
  o.Kind = KindCommands;
  o.Commands = std::move(shown);
  emitLocked(std::move(o));
}

void ClaudeRun::system(const Event& e) {
  // Held for the whole event, as the Locked helpers and the shared state they change rely on it.
  // Unrecognised subtypes fall through with no effect.
  std::lock_guard lock(mu);
  const std::string T = turn;
  const std::string& sub = e.Subtype;

  if (sub == "init") {
    // Must run before initLocked, and only when no turn is open and the run is already ready.
    if (turn.empty() && ready) ownLocked();
    initLocked(e);
  } else if (sub == "status") {
    if (e.Status == "compacting" && !t.compacting) {
      t.compacting = true;
      Observation o;
      o.Kind = KindActivity;
      o.Activity = ActivityCompacting;
      o.TurnID = T;
      emitLocked(std::move(o));
    } else if (e.CompactResult == "failed") {
      const std::string& c = e.CompactError;
      Observation o;
      // Tested before the error text, so a failure during a turn being interrupted counts as
      // cancelled whatever message came with it.
      if (!T.empty() && interrupting == T) {
        o.Compaction = CompactionCancelled;
      } else if (c.find("Not enough messages to compact") != std::string::npos) {
        o.Compaction = CompactionNothing;
      } else {
        o.Compaction = CompactionFailed;
        o.Error = c.empty() ? "the compaction failed" : c;
      }
      compactionLocked(std::move(o));
    }
  } else if (sub == "api_retry") {
    EndReason r = EndUnset;
    if (e.ErrorStatus == 401 || e.ErrorStatus == 403 || e.Error == "authentication_failed") {
      r = EndCredentials;
    } else if (e.ErrorStatus == 0 && unreachable(e.Error)) {
      r = EndUnreachable;
    }
    // A retry with no recognised cause leaves the earlier reason in place, though its own
    // observation carries EndUnset.
    if (r != EndUnset) t.retryEnd = r;
    t.retrying = true;
    Observation o;
    o.Kind = KindActivity;
    o.Activity = ActivityRetrying;
    o.TurnID = T;
    o.Attempt = Small(e.Attempt);
    o.Attempts = Small(e.MaxRetries);
    o.End = r;
    emitLocked(std::move(o));
  } else if (sub == "task_started") {
    // A task counts as background if the event says so or its tool use was noted in asked. That
    // note is used up here, so the answer is kept in a local for the steps below.
    bool behind = e.Background || asked.contains(e.ToolUseID);
    asked.erase(e.ToolUseID);
    if (behind && !e.TaskID.empty()) {
      // Counted before the early returns, so background tasks that are not subagents are included
      // too.
      countLocked([&](std::set<std::string>& s) { s.insert(e.TaskID); });
    }
    if (taskStartedLocked(e)) return;
    if (e.TaskType != "local_agent" || e.TaskID.empty()) return;
    agents.insert(e.TaskID);
    if (behind) background.insert(e.TaskID);
    Observation o;
    o.Kind = KindSubagent;
    o.TurnID = T;
    harness::Subagent a;
    a.ID = e.TaskID;
    a.Label = e.Description;
    a.Kind = e.SubagentType;
    a.Status = "running";
    o.Subagent = std::move(a);
    emitLocked(std::move(o));
  } else if (sub == "task_updated") {
    const std::string& st = e.PatchStatus;
    // An empty, running or pending status leaves the task counted; any other value is taken as its
    // end.
    if (!st.empty() && st != "running" && st != "pending") {
      countLocked([&](std::set<std::string>& s) { s.erase(e.TaskID); });
    }
    taskEndedLocked(e.TaskID, st);
  } else if (sub == "task_notification") {
    countLocked([&](std::set<std::string>& s) { s.erase(e.TaskID); });
    if (taskEndedLocked(e.TaskID, e.Status)) return;
    // Only subagents announced by task_started get an ending, and the erase below makes a repeated
    // notification silent.
    if (!agents.contains(e.TaskID)) return;
    agents.erase(e.TaskID);
    background.erase(e.TaskID);
    Observation o;
    o.Kind = KindSubagent;
    o.TurnID = T;
    harness::Subagent a;
    a.ID = e.TaskID;
    // Anything other than failed or completed, including an empty status, is reported as stopped.
    a.Status = e.Status == "failed" ? "failed" : e.Status == "completed" ? "completed" : "stopped";
    o.Subagent = std::move(a);
    emitLocked(std::move(o));
  } else if (sub == "informational") {
    // Blank text is dropped, but text that passes is sent untrimmed.
    if (base::TrimUnicodeSpace(e.Content).empty()) return;
    Observation o;
    o.Kind = KindWarning;
    o.TurnID = T;
    o.Text = e.Content;
    emitLocked(std::move(o));
  } else if (sub == "commands_changed") {
    // A missing list is treated as empty, which clears the stored commands and leaves just the
    // adapter's own on show.
    commandsLocked(e.Commands ? *e.Commands : std::vector<harness::Command>{});
  } else if (sub == "compact_boundary") {
    t.boundary = true;
    Observation c;
    c.Compaction = CompactionDone;
    c.TokensBefore = e.PreTokens;
    c.Tokens = e.PostTokens;
    compactionLocked(std::move(c));
    // Sent even when compactionLocked dropped its report as a repeat, so the context size still
    // follows each boundary.
    Observation o;
    o.Kind = KindContext;
    o.Tokens = e.PostTokens;
    o.Compacted = true;
    emitLocked(std::move(o));
  } else if (sub == "conversation_reset") {
    resetting = true;
  } else if (sub == "model_refusal_fallback") {
    Observation o;
    o.Kind = KindRefusal;
    o.TurnID = T;
    o.Model = e.FallbackModel;
    o.Text = e.Content;
    emitLocked(std::move(o));
  } else if (sub == "model_refusal_no_fallback") {
    t.refused = true;
    Observation o;
    o.Kind = KindRefusal;
    o.TurnID = T;
    o.Text = e.Content;
    emitLocked(std::move(o));
  } else if (sub == "background_tasks_changed") {
    std::set<std::string> now;
    if (e.Tasks) {
      for (const std::string& id : *e.Tasks) {
        if (!id.empty()) now.insert(id);
      }
    }
    // The event carries the complete set, so it replaces the old one; a missing list empties it
    // and brings the count to zero.
    countLocked([&](std::set<std::string>& s) { s = std::move(now); });
  }
}

}  // namespace quav::session::harness::claude
