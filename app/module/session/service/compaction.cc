// Compactions, goals and subagents as host notes that follow their own life: a compaction from
// "running" to its outcome, the session's goal from set to cleared, each subagent as it runs and
// ends. Everything here runs inside an observation batch's transaction, under the run's input.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/keys_texts.h"

namespace quav::session::service {

namespace {

// The argument, or the fallback when it is missing or empty.
std::string ArgOr(const std::map<std::string, std::string>& args, const std::string& key,
                  const std::string& fallback) {
  auto it = args.find(key);
  return it == args.end() || it->second.empty() ? fallback : it->second;
}

// Turns a status such as "usage_limited" into "usage limited" for the sentence a person reads; the
// note's args keep the raw status.
std::string Underscores(std::string s) {
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  return s;
}

}  // namespace

// ---- the builders ----

HostNote Conversation::compactionNote(const std::string& ext, const std::string& outcome,
                                      int64_t before, int64_t after, const std::string& error) {
  // The outcomes handled here are "running", "failed", "nothing" and "cancelled"; whatever else
  // comes in, such as "done", is worded as a finished compaction. Counts of zero or less are
  // treated as unknown and left out of the args.
  HostNote note;
  note.ext = ext;
  note.kind = "compaction";
  note.args["outcome"] = outcome;
  if (before > 0) note.args["before"] = std::to_string(before);
  if (after > 0) note.args["after"] = std::to_string(after);
  if (!error.empty()) note.args["error"] = error;
  if (outcome == "running") {
    note.text = "Compacting the context.";
  } else if (outcome == "failed") {
    note.text = "Compaction failed.";
  } else if (outcome == "nothing") {
    note.text = "Nothing to compact.";
  } else if (outcome == "cancelled") {
    // The token sentence needs both counts: 90000 and 12000 give "Context compacted from 90000 to
    // 12000 tokens.", while a missing one leaves the plain sentence below.
    note.text = "Compaction cancelled.";
  } else if (before > 0 && after > 0) {
    note.text = "Context compacted from " + std::to_string(before) + " to " +
                std::to_string(after) + " tokens.";
  } else {
    note.text = "Context compacted.";
  }
  return note;
}

HostNote Conversation::goalNote(const model::Goal& goal) {
  // Fills in only what follows from the goal itself. The ext, the turn and the id of an earlier
  // note are left to recordGoal, which also drops the actions when the run has no goals feature.
  HostNote note;
  note.kind = "goal";
  note.text = "Goal " + Underscores(goal.Status) + ": " + goal.Objective;
  note.args["status"] = goal.Status;
  note.args["objective"] = goal.Objective;
  note.args["tokens_used"] = std::to_string(goal.TokensUsed);
  note.args["time_used_ms"] =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(goal.TimeUsed).count());
  note.args["by_agent"] = goal.ByAgent ? "true" : "false";
  if (goal.TokenBudget > 0) note.args["token_budget"] = std::to_string(goal.TokenBudget);
  const std::string& s = goal.Status;
  // The actions offered depend on the raw status string, and a status not listed here gets none.
  if (s == "active") {
    note.actions = {{"pause_goal", ""}, {"clear_goal", ""}};
  } else if (s == "paused" || s == "blocked" || s == "usage_limited") {
    note.actions = {{"resume_goal", ""}, {"clear_goal", ""}};
  } else if (s == "complete") {
    note.actions = {{"clear_goal", ""}};
  } else if (s == "budget_limited") {
    // The new budget offered is twice the old one, so 50000 offers 100000; a goal without a
    // positive budget is offered 200000.
    const int64_t more = goal.TokenBudget < 1 ? 200000 : 2 * goal.TokenBudget;
    note.actions = {{"goal_budget", std::to_string(more)}, {"clear_goal", ""}};
  }
  return note;
}

// ---- compaction ----

void Conversation::startCompaction(store::Tx& tx, const model::Runtime& rt,
                                   const std::shared_ptr<LiveRun>& run, base::Time at,
                                   const std::string& turn_id, const harness::Observation& o) {
  // The ext of the running note is kept on the live run, so without a run the later outcome could
  // not be matched to it.
  if (!run) return;
  {
    // A running note exists already, such as the one the person's compaction command wrote.
    std::lock_guard lock(run->stateMu);
    if (!run->compaction.empty()) return;
  }
  HostNote note = compactionNote(ObsKey("compaction", o.Seq), "running", 0, 0, "");
  note.tid = turn_id;
  writeHost(tx, rt, at, note);
  // stateMu is released while the note is written and taken again here. The ext is kept only after
  // writeHost has returned, so a write that throws leaves no ext behind for a note that was not
  // stored.
  std::lock_guard lock(run->stateMu);
  run->compaction = note.ext;
}

void Conversation::compactionActivity(store::Tx& tx, const model::Runtime& rt,
                                      const std::shared_ptr<LiveRun>& run, base::Time at,
                                      const harness::Observation& o) {
  if (!run || o.Activity != harness::ActivityCompacting) return;
  // The turn the observation names is preferred, and the runtime's running turn stands in when no
  // such turn is stored. A named turn that is stored but no longer running ends the matter: there
  // is no second look for another one, and no note starts.
  std::optional<model::Turn> t;
  if (!o.TurnID.empty()) t = dal::TurnByExt(tx, rt.ID, o.TurnID);
  if (!t) t = dal::RunningTurn(tx, rt.ID);
  if (!t || t->State != model::TurnState::kRunning) return;
  startCompaction(tx, rt, run, at, t->ID, o);
}

void Conversation::endCompaction(store::Tx& tx, const model::Runtime& rt,
                                 const std::shared_ptr<LiveRun>& run, base::Time at,
                                 const harness::Observation& o) {
  // Only a compacting activity is cleared, so a goal's activity that is showing stays in place.
  if (run) {
    std::lock_guard lock(run->stateMu);
    if (run->live.Activity && run->live.Activity->Kind == model::RuntimeActivity::kCompacting) {
      run->live.Activity.reset();
    }
  }
  std::string ext = LiveRun::takeCompaction(run);
  // A compaction whose start left no running note still gets one for its outcome, with an ext made
  // from this observation's sequence number.
  if (ext.empty()) ext = ObsKey("compaction", o.Seq);
  std::string outcome = "done";
  switch (o.Compaction) {
    case harness::CompactionCancelled:
      outcome = "cancelled";
      break;
    case harness::CompactionNothing:
      outcome = "nothing";
      break;
    case harness::CompactionFailed:
      outcome = "failed";
      break;
    // A value with no case above keeps the outcome "done".
    default:
      break;
  }
  HostNote note = compactionNote(ext, outcome, o.TokensBefore, o.Tokens, o.Error);
  // This is the turn id as the observation carries it, whereas startCompaction sets tid to the id
  // of the stored turn row.
  note.turn = o.TurnID;
  writeHost(tx, rt, at, note);
}

void Conversation::turnCompaction(store::Tx& tx, const model::Runtime& rt,
                                  const std::shared_ptr<LiveRun>& run, base::Time at,
                                  model::EndReason reason, const std::string& error) {
  // Settles a running note that is still open when its turn ends, so that it does not go on saying
  // the context is being compacted. The turn's end reason stands in for the outcome: stopped
  // becomes "cancelled", completed becomes "done", and the rest become "failed" with the turn's
  // error. No token counts are known here, hence the zeros.
  const std::string ext = LiveRun::takeCompaction(run);
  if (ext.empty()) return;
  if (reason == model::EndReason::kStopped) {
    writeHost(tx, rt, at, compactionNote(ext, "cancelled", 0, 0, ""));
  } else if (reason == model::EndReason::kCompleted) {
    writeHost(tx, rt, at, compactionNote(ext, "done", 0, 0, ""));
  } else {
    writeHost(tx, rt, at, compactionNote(ext, "failed", 0, 0, error));
  }
}

// ---- goals ----

void Conversation::applyGoal(store::Tx& tx, const model::Runtime& rt,
                             const std::shared_ptr<LiveRun>& run, base::Time at,
                             const harness::Observation& o) {
  // With no live run to ask, goals are taken as supported and the note keeps its actions.
  const bool goals_on = run ? run->features.Goals : true;
  recordGoal(tx, rt, at, o.Goal, ObsKey("goal", o.Seq), o.TurnID, goals_on);
}

std::optional<model::Message> Conversation::recordGoal(store::Tx& tx, const model::Runtime& rt,
                                                       base::Time at,
                                                       const std::optional<harness::Goal>& goal,
                                                       const std::string& ext,
                                                       const std::string& turn, bool goals_on) {
  std::optional<model::Session> s = dal::GetSession(tx, rt.SessionID);
  if (!s) return std::nullopt;
  // This refers to the session copy read above, so it still holds the old goal after SetGoal has
  // cleared the stored one further down.
  const std::optional<model::Goal>& had = s->Goal;
  if (goal) {
    model::Goal g;
    g.Objective = goal->Objective;
    g.Status = goal->Status;
    g.TokenBudget = goal->TokenBudget;
    g.TokensUsed = goal->TokensUsed;
    g.TimeUsed = goal->TimeUsed;
    g.ByAgent = goal->ByAgent;
    // A goal that comes without an update time takes the time of the observation.
    g.UpdatedAt = goal->UpdatedAt == base::Time{} ? at : goal->UpdatedAt;
    HostNote note = goalNote(g);
    note.ext = ext;
    note.turn = turn;
    if (!goals_on) note.actions.clear();
    // The same objective is the same goal: its note changes in place.
    if (had && had->Objective == g.Objective) note.id = had->MessageID;
    // The note is written before the goal because the goal stores the message's id. The next
    // change reads that id back to find the note to update; with a different objective the id is
    // not passed on, and the note goes out under the new ext.
    model::Message m = writeHost(tx, rt, at, note);
    g.MessageID = m.ID;
    dal::SetGoal(tx, s->ID, g);
    return m;
  }
  // Clearing a session that has no goal writes nothing, so a repeated clear adds no second note.
  if (!had) return std::nullopt;
  dal::SetGoal(tx, s->ID, std::nullopt);
  HostNote note = goalNote(*had);
  note.ext = ext;
  note.turn = turn;
  note.id = had->MessageID;
  // These lines replace what goalNote derived from the old status, so they must come after it. The
  // tokens and time used stay in the args as they last stood.
  note.text = "Goal cleared: " + had->Objective;
  note.args["status"] = "cleared";
  note.actions.clear();
  return writeHost(tx, rt, at, note);
}

// ---- subagents ----

void Conversation::applySubagent(store::Tx& tx, const model::Runtime& rt,
                                 const std::shared_ptr<LiveRun>& run, base::Time at,
                                 const harness::Observation& o) {
  // The id is the key of the subagent's note, so a report without one is ignored.
  if (!o.Subagent || o.Subagent->ID.empty()) return;
  const harness::Subagent& sub = *o.Subagent;
  HostNote note;
  // Built from the subagent's id and not from the observation's sequence number, so that later
  // reports find the note the first one wrote.
  note.ext = "obs:subagent:" + sub.ID;
  note.kind = "subagent";
  note.turn = o.TurnID;
  note.ref = sub.ID;
  // Starts from the args already stored, and lay below overwrites a key only with a value that is
  // not empty. After a first report with label "tests" and a second with only status "done", the
  // args hold both.
  if (std::optional<model::Message> m = dal::MessageByExt(tx, rt.ID, note.ext)) {
    if (std::optional<std::map<std::string, std::string>> args = m->Args()) note.args = *args;
  }
  auto lay = [&](const char* key, const std::string& value) {
    if (!value.empty()) note.args[key] = value;
  };
  lay("label", LiveRun::subagent(run, sub.ID, sub.Label));
  lay("kind", sub.Kind);
  lay("model", sub.Model);
  lay("status", sub.Status);
  // The fallbacks serve the text and the status passed on below; they are not written into the
  // args. With neither value known, subagent "a1" reads "Subagent running: a1".
  const std::string label = ArgOr(note.args, "label", sub.ID);
  const std::string status = ArgOr(note.args, "status", "running");
  note.text = "Subagent " + status + ": " + label;
  LiveRun::subagentStatus(run, sub.ID, status);
  writeHost(tx, rt, at, note);
}

}  // namespace quav::session::service
