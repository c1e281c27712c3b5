// The conversation side the run engine drives: applying a batch of observations in one store
// transaction, the turn, run-failed and message handlers, the end of a run's conversation and
// the host notes it writes.
#include <utility>

#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/service.h"
#include "base/random.h"
#include "base/sha256.h"

namespace quav::session::service {

namespace {

// The end reasons whose notes are written by the end-reason notes, so no turn-failed note.
bool OwnNote(model::EndReason r) {
  using R = model::EndReason;
  return r == R::kSignedOut || r == R::kCredentials || r == R::kUnreachable ||
         r == R::kModelUnavailable || r == R::kContextFull;
}

std::string Phrase(const std::string& why) {
  if (why == "closed") return "the session was closed";
  if (why == "archived") return "the session was archived";
  if (why == "restarted") return "the session restarted";
  if (why == "fresh") return "a new conversation began";
  if (why == "quit") return "quav quit";
  return "";
}

model::TurnSource ModelSource(harness::TurnSource s) {
  switch (s) {
    case harness::SourceHost:
      return model::TurnSource::kHost;
    case harness::SourceGoal:
      return model::TurnSource::kGoal;
    case harness::SourceAgent:
      return model::TurnSource::kHarness;
    default:
      return model::TurnSource::kPerson;
  }
}

std::string Trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string Hash8(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += parts[i];
  }
  base::Sha256Digest d = base::Sha256(joined);
  return base::Hex(std::span<const uint8_t>(d.data(), 8));
}

// ---- host notes ----

model::Message Service::writeHost(store::Tx& tx, const model::Runtime& rt, base::Time at,
                                  const HostNote& note) {
  const std::string text = redact(rt.SessionID, rt.ID, note.text);
  std::map<std::string, std::string> args;
  for (const auto& [k, v] : note.args) args[k] = redact(rt.SessionID, rt.ID, v);
  std::string tid = note.tid;
  if (tid.empty() && !note.turn.empty()) {
    if (std::optional<model::Turn> t = dal::TurnByExt(tx, rt.ID, note.turn)) tid = t->ID;
  }
  std::optional<model::Message> found;
  if (!note.id.empty()) {
    found = dal::MessageByID(tx, note.id);
    if (found && found->SessionID != rt.SessionID) found.reset();
  } else {
    found = dal::MessageByExt(tx, rt.ID, note.ext);
  }
  const std::string args_json = args.empty() ? "" : model::JSONText(args);
  const std::string actions_json = note.actions.empty() ? "" : model::JSONText(note.actions);
  if (found) {
    const std::string turn = found->TurnID.empty() ? tid : found->TurnID;
    if (found->Text == text && found->HostRef == note.ref && found->TurnID == turn &&
        found->HostArgs == args_json && found->Actions == actions_json) {
      return *found;
    }
    found->Seq = dal::NextSeq(tx, rt.SessionID);
    found->Text = text;
    found->HostRef = note.ref;
    found->HostArgs = args_json;
    found->Actions = actions_json;
    found->TurnID = turn;
    found->Revision += 1;
    found->UpdatedAt = at;
    found->Final = true;
    dal::UpdateMessage(tx, *found);
    return *found;
  }
  model::Message m;
  m.Seq = dal::NextSeq(tx, rt.SessionID);
  m.ID = newID("ms_");
  m.SessionID = rt.SessionID;
  m.RuntimeID = rt.ID;
  m.ExtID = note.ext;
  m.TurnID = tid;
  m.Author = model::Author::kHost;
  m.HostKind = note.kind;
  m.HostRef = note.ref;
  m.Text = text;
  m.HostArgs = args_json;
  m.Actions = actions_json;
  m.Revision = 1;
  m.Final = true;
  m.CreatedAt = at;
  m.UpdatedAt = at;
  dal::InsertMessage(tx, m);
  return m;
}

void Service::cutOff(store::Tx& tx, const model::Runtime& rt, const std::string& replaced,
                     base::Time at) {
  if (!dal::TurnFailedWith(tx, replaced, "the runtime ended")) return;
  HostNote note;
  note.ext = "turn-interrupted:" + replaced;
  note.kind = "turn-interrupted";
  note.text =
      "The last turn was interrupted while it ran; part of its output may not have been saved. "
      "Check whether its tools took effect before repeating it.";
  writeHost(tx, rt, at, note);
}

Service::HostNote Service::stoppedNote(const std::string& turn, const StopCause& cause) {
  HostNote note;
  note.ext = "stopped:" + turn;
  note.turn = turn;
  note.kind = "stopped";
  note.text = "The turn was stopped.";
  if (!cause.by.empty()) note.args["by"] = cause.by;
  const std::string phrase = Phrase(cause.why);
  if (!phrase.empty()) {
    note.args["why"] = cause.why;
    note.text = "The turn was stopped: " + phrase + ".";
  }
  return note;
}

// ---- the end of a run's conversation ----

std::vector<model::Turn> Service::endConversation(store::Tx& tx, base::Time at,
                                                  const model::Runtime& rt) {
  std::vector<model::Turn> ended = dal::EndRunningTurns(tx, rt.ID, model::TurnState::kFailed, at,
                                                        std::string("the runtime ended"));
  for (model::Request q : dal::OpenRequestsOf(tx, rt.ID)) {
    q.State = model::RequestState::kExpired;
    q.ResolvedAt = at;
    q.Seq = dal::NextSeq(tx, rt.SessionID);
    q.ClosedReason = "runtime_ended";
    dal::UpdateRequest(tx, q);
  }
  return ended;
}

void Service::sayCut(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                     const std::vector<model::Turn>& cut, base::Time at, const model::Runtime& rt) {
  for (const model::Turn& t : cut) {
    HostNote note;
    if (rt.Stopped) {
      note = stoppedNote(t.ExtID, run ? run->takeStopper() : StopCause{});
    } else {
      if (OwnNote(rt.EndReason)) continue;
      note.ext = "turn-failed:" + t.ID;
      note.kind = "turn-failed";
      note.text = "The turn stopped on an error.";
      if (rt.EndReason == model::EndReason::kRefused) {
        note.args["why"] = "refused";
        note.text = "The turn stopped on an error: a safety classifier refused it.";
      } else if (rt.EndReason == model::EndReason::kLimited) {
        note.args["why"] = "limited";
        note.text = "The turn stopped on an error: the usage limit was reached.";
      }
    }
    note.tid = t.ID;
    writeHost(tx, rt, at, note);
  }
}

// ---- applying observations ----

void Service::apply(const std::string& runtime_id, const Batch& batch) {
  // A run-failed report is told by the exit when the process is about to end anyway.
  for (const harness::Observation& o : batch) {
    if (o.Kind == harness::KindRuntimeFailed) {
      awaitExit(runtime_id);
      break;
    }
  }
  std::shared_ptr<LiveRun> run = runOf(runtime_id);
  std::unique_lock<std::mutex> input;
  if (run) input = std::unique_lock(run->input);
  bool background_seen = false;
  bool prompt_seen = false;  // a kept settings change goes to the run at its next prompt
  bool naming = false;       // the harness may have named the conversation
  std::string said;          // the title the harness said, the last one of the batch
  for (const harness::Observation& o : batch) {
    if (o.Kind == harness::KindBackground) background_seen = true;
    if (o.Kind == harness::KindReady || o.Kind == harness::KindTurnEnded ||
        o.Kind == harness::KindTurnFailed) {
      prompt_seen = true;
    }
    if (o.Kind == harness::KindTurnEnded || o.Kind == harness::KindTurnFailed) naming = true;
    if (o.Kind == harness::KindTitle) {
      naming = true;
      if (!o.Text.empty()) said = o.Text;
    }
    if (!run) continue;
    if (o.Kind == harness::KindContext) {
      run->tokens = o.Tokens;
      if (o.Window > 0) run->window = o.Window;
    } else if (o.Kind == harness::KindCompaction && o.Tokens > 0) {
      run->tokens = o.Tokens;
    } else if (o.Kind == harness::KindBackground) {
      run->background = o.Background;
    }
  }
  bool turn_ended = false, run_failed = false, applied = false;
  std::string session;
  bool committed = false;
  try {
    st_->CommitDerived([&](store::Tx& tx) {
      turn_ended = run_failed = applied = false;
      session.clear();
      std::optional<model::Runtime> rt = dal::GetRuntime(tx, runtime_id);
      if (!rt) return;
      for (const harness::Observation& o : batch) {
        if (!rt->Live() || o.Seq <= rt->ObsSeq) continue;
        const base::Time at = o.At == base::Time{} ? now() : o.At;
        rt->ObsSeq = o.Seq;
        if (applyTo(tx, *rt, at, o)) turn_ended = true;
        if (o.Kind == harness::KindRuntimeFailed && rt->State == model::RuntimeState::kFailed) {
          run_failed = true;
        }
        applied = true;
      }
      if (!applied) return;
      session = rt->SessionID;
      dal::UpdateRuntime(tx, *rt);
    });
    committed = true;
  } catch (const std::exception& e) {
    // The batch is not offered again; the harness's later observations carry on.
    log_.Debug("an observation batch was not applied",
               {{"runtime", runtime_id}, base::log::Err("error", e)});
  }
  if (committed && run_failed) {
    try {
      opt_.Launcher->Stop(base::Context().On(*clock_).WithTimeout(opt_.LauncherTimeout),
                          runtime_id);
    } catch (const std::exception& e) {
      log_.Warn("failed runtime cleanup", {{"runtime", runtime_id}, base::log::Err("error", e)});
    }
    release(runtime_id);
  }
  if (committed && applied) {
    notify(session);
  } else if (background_seen && run) {
    notifyStatus(run->session);
  }
  if (committed && turn_ended) {
    wakeUpload();
    if (opt_.TurnEnded) opt_.TurnEnded();
  }
  // Settings kept for the end of the turn, and the harness's title of the conversation.
  if (committed && prompt_seen && !run_failed && run && run->hasPending()) kickTune(run);
  if (committed && naming && run) nameAfterTurn(run->session, said);
}

bool Service::applyTo(store::Tx& tx, model::Runtime& rt, base::Time at, harness::Observation o) {
  std::shared_ptr<LiveRun> run = runOf(rt.ID);
  switch (o.Kind) {
    case harness::KindReady:
      requestReadiness(tx, rt, model::Readiness::kAtPrompt);
      return false;
    case harness::KindTurnOpened:
      return onTurnOpened(tx, rt, run, at, o);
    case harness::KindMessage:
      onMessage(tx, rt, at, o);
      return false;
    case harness::KindTurnEnded:
    case harness::KindTurnFailed:
      return onTurnEnd(tx, rt, run, at, o);
    case harness::KindNotice:
      notice(tx, o.Text, at, rt);
      return false;
    case harness::KindRuntimeFailed:
      return onRuntimeFailed(tx, rt, run, at, o);
    case harness::KindHeld:
      onHeld(tx, rt, run, at, o);
      return false;
    case harness::KindResolved:
    case harness::KindRequestClosed:
      onResolved(tx, rt, run, at, o);
      return false;
    case harness::KindGoal:
      applyGoal(tx, rt, run, at, o);
      return false;
    case harness::KindCompaction:
      endCompaction(tx, rt, run, at, o);
      return false;
    case harness::KindSubagent:
      applySubagent(tx, rt, run, at, o);
      return false;
    default:
      return false;
  }
}

bool Service::onTurnOpened(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                           base::Time at, const harness::Observation& o) {
  if (dal::TurnByExt(tx, rt.ID, o.TurnID)) return false;
  std::vector<model::Turn> superseded =
      dal::EndRunningTurns(tx, rt.ID, model::TurnState::kSuperseded, at, std::nullopt);
  for (const model::Turn& t : superseded) {
    closeTurnRequests(tx, t.ID, "turn_superseded", at, rt);
  }
  requestReadiness(tx, rt, model::Readiness::kBusy);
  model::Turn t;
  t.ID = newID("tu_");
  t.SessionID = rt.SessionID;
  t.RuntimeID = rt.ID;
  t.ExtID = o.TurnID;
  t.State = model::TurnState::kRunning;
  t.OpenedAt = at;
  t.Seq = dal::NextSeq(tx, rt.SessionID);
  t.Source = ModelSource(o.Source);
  dal::InsertTurn(tx, t);
  if (run) {
    std::lock_guard lock(run->stateMu);
    if (o.Source == harness::SourceGoal) {
      run->live.Activity = model::Activity{model::RuntimeActivity::kGoal, 0, 0, at, {}};
    } else {
      run->live.Activity.reset();
    }
  }
  if (o.Source != harness::SourceAgent && !o.Submitted.empty()) {
    // The newest person message of this run decides: it is bound when it has no turn yet and
    // says what the harness says opened the turn.
    std::vector<model::Message> latest = dal::LatestMessages(tx, rt.SessionID, 0, 20);
    for (auto it = latest.rbegin(); it != latest.rend(); ++it) {
      if (it->Author != model::Author::kPerson || it->RuntimeID != rt.ID) continue;
      if (it->TurnID.empty() && Trimmed(it->Text) == Trimmed(o.Submitted)) {
        it->TurnID = t.ID;
        it->Seq = dal::NextSeq(tx, rt.SessionID);
        dal::UpdateMessage(tx, *it);
      }
      break;
    }
  }
  return !superseded.empty();
}

bool Service::onTurnEnd(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                        base::Time at, const harness::Observation& o) {
  if (run) {
    std::lock_guard lock(run->stateMu);
    run->live.Activity.reset();
  }
  std::optional<model::Turn> t = dal::TurnByExt(tx, rt.ID, o.TurnID);
  if (!t || t->State != model::TurnState::kRunning) return false;
  const bool failed = o.Kind == harness::KindTurnFailed;
  t->Seq = dal::NextSeq(tx, rt.SessionID);
  const model::EndReason reason = ModelEnd(harness::TurnEnd(o));
  t->State = model::TurnState::kEnded;
  t->EndedAt = at;
  t->EndReason = reason;
  if (o.Usage) {
    t->Usage = model::Usage{o.Usage->Input,  o.Usage->CacheRead, o.Usage->CacheWrite,
                            o.Usage->Output, o.Usage->Reasoning, o.Usage->Partial};
  }
  if (std::optional<dal::Starter> by = dal::TurnStarter(tx, t->ID)) {
    t->StartedBy = by->StartedBy;
    t->StartedFrom = by->StartedFrom;
    t->StartedVia = by->StartedVia;
  }
  if (run) {
    t->ContextTokens = run->tokens;
    t->ContextWindow = run->window;
    t->Model = run->turnModel(o.TurnID);
  }
  if (!o.NativeTurn.empty() && !dal::NativeTaken(tx, rt.ID, o.NativeTurn, t->ID)) {
    t->NativeID = o.NativeTurn;
  }
  rt.EndReason = model::EndReason::kUnknown;
  if (failed) {
    t->State = model::TurnState::kFailed;
    t->Error = redact(rt.SessionID, rt.ID, o.Error);
    rt.EndReason = reason;
  }
  dal::UpdateTurn(tx, *t);
  if (reason == model::EndReason::kStopped) {
    writeHost(tx, rt, at, stoppedNote(o.TurnID, run ? run->takeStopper() : StopCause{}));
  } else if (failed && reason != model::EndReason::kRefused && !OwnNote(reason)) {
    HostNote note;
    note.ext = "turn-failed:" + t->ID;
    note.tid = t->ID;
    note.kind = "turn-failed";
    note.text = "The turn stopped on an error.";
    if (reason == model::EndReason::kLimited) {
      note.args["why"] = "limited";
      note.text = "The turn stopped on an error: the usage limit was reached.";
    }
    writeHost(tx, rt, at, note);
  }
  std::string close = "turn_ended";
  if (failed) close = o.Error == "interrupted" ? "interrupted" : "turn_failed";
  closeTurnRequests(tx, t->ID, close, at, rt);
  endNotes(tx, rt, run, reason, o.TurnID, at);
  requestReadiness(tx, rt, model::Readiness::kAtPrompt);
  return true;
}

// A failure of a process that is ending is told by its exit, with the exit's texts.
bool Service::onRuntimeFailed(store::Tx& tx, model::Runtime& rt,
                              const std::shared_ptr<LiveRun>& run, base::Time at,
                              const harness::Observation& o) {
  if (leaveToExit(rt, run, o)) return false;
  rt.State = model::RuntimeState::kFailed;
  rt.ExitedAt = at;
  rt.ObservedAt = at;
  rt.Error = redact(rt.SessionID, rt.ID, o.Error);
  rt.Readiness = model::Readiness::kUnknown;
  rt.EndReason = ModelEnd(o.End);
  if (rt.EndReason == model::EndReason::kUnknown) rt.EndReason = model::EndReason::kOther;
  note(rt.SessionID, rt.ID, "exit", "the run failed: " + o.Error, at);
  std::vector<model::Turn> cut = endConversation(tx, at, rt);
  sayCut(tx, run, cut, at, rt);
  endNotes(tx, rt, run, rt.EndReason, "", at);
  return !cut.empty();
}

void Service::onMessage(store::Tx& tx, model::Runtime& rt, base::Time at,
                        const harness::Observation& o) {
  if (o.Author != harness::AuthorPerson) {
    // The agent answering shows its gateway answers.
    if (std::shared_ptr<LiveRun> run = runOf(rt.ID)) {
      if (!o.Model.empty()) run->answered(o.Model, o.TurnID);
      run->reachable();
    }
  }
  std::string tid;
  if (!o.TurnID.empty()) {
    if (std::optional<model::Turn> t = dal::TurnByExt(tx, rt.ID, o.TurnID)) tid = t->ID;
  }
  const int64_t seq = dal::NextSeq(tx, rt.SessionID);
  if (std::optional<model::Message> m = dal::MessageByExt(tx, rt.ID, o.MessageID)) {
    m->Text = o.Text;
    m->Final = o.Final;
    m->Revision += 1;
    m->UpdatedAt = at;
    m->Seq = seq;
    if (!tid.empty()) m->TurnID = tid;
    dal::UpdateMessage(tx, *m);
    return;
  }
  model::Message m;
  m.ID = newID("ms_");
  m.SessionID = rt.SessionID;
  m.RuntimeID = rt.ID;
  m.ExtID = o.MessageID;
  m.TurnID = tid;
  m.Author = o.Author == harness::AuthorPerson ? model::Author::kPerson : model::Author::kAgent;
  m.Text = o.Text;
  m.Final = o.Final;
  m.CreatedAt = at;
  m.UpdatedAt = at;
  m.Seq = seq;
  m.Revision = 1;
  dal::InsertMessage(tx, m);
}

}  // namespace quav::session::service
