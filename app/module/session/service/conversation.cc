// The conversation part's core (conversation_part.h), which the run engine drives: applying a
// batch of observations in one store transaction (tried again while the store itself fails), the
// dispatch of each observation, the turn and run-failed handlers, and the end of a run's
// conversation.
#include <sqlite3.h>

#include <utility>

#include "app/internal/backoff/backoff.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/command_part.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/diag/diag.h"
#include "app/module/session/service/keys_texts.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/outages.h"
#include "app/module/session/service/requests.h"
#include "app/module/session/service/statuses.h"
#include "app/module/session/service/tuning.h"
#include "app/module/session/service/workspace.h"
#include "base/tasks.h"

namespace quav::session::service {

namespace {

// A batch that the store itself could not take is tried this many times in all, paced from
// the first pause up to the ceiling, before its run is given up.
constexpr int kApplyTries = 5;
constexpr base::Duration kApplyFirst = 100 * base::kMillisecond;
constexpr base::Duration kApplyMax = 2 * base::kSecond;

// The end reasons whose notes are written by the end-reason notes, so no turn-failed note.
bool OwnNote(model::EndReason r) {
  using R = model::EndReason;
  return r == R::kSignedOut || r == R::kCredentials || r == R::kUnreachable ||
         r == R::kModelUnavailable || r == R::kContextFull;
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

// The store's own failure (locked, busy, out of memory or disk, an I/O fault, a broken storage
// layer), which a later try may get past; anything else is the batch's own and is not retried.
bool StoreFault(const std::exception& e) {
  if (base::Is(e, store::ErrFatal)) return true;
  const auto* sq = base::As<store::SqliteError>(e);
  if (sq == nullptr) return false;
  switch (sq->Primary()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// What one batch's transaction found out for the steps after its commit.
struct Facts {
  bool turnEnded = false;
  bool runFailed = false;
  bool readyOrEnd = false;
  bool turnOpened = false;
  bool applied = false;
  // Every observation applied went on with the text of a stored message, in a turn under way.
  bool textOnly = false;
  std::string session;
  std::string title;
};

}  // namespace

Conversation::Conversation(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      diags_(*needs_.Diags),
      requests_(*needs_.Requests),
      cmds_(*needs_.Commands),
      delivery_(*needs_.Delivery),
      statuses_(*needs_.Statuses),
      tuning_(*needs_.Tuning),
      ws_(*needs_.Workspace),
      outages_(*needs_.Outages) {}

// ---- the end of a run's conversation ----

std::vector<model::Turn> Conversation::endConversation(store::Tx& tx, base::Time at,
                                                       const model::Runtime& rt) {
  std::vector<model::Turn> ended = dal::EndRunningTurns(tx, rt.ID, model::TurnState::kFailed, at,
                                                        std::string("the runtime ended"));
  // A continued session whose run ended lets its harness's line go on.
  for (const model::Turn& t : ended) outages_.continuedEnded(tx, rt, core_.runOf(rt.ID), t);
  for (model::Request q : dal::OpenRequestsOf(tx, rt.ID)) {
    q.State = model::RequestState::kExpired;
    q.ResolvedAt = at;
    q.Seq = dal::NextSeq(tx, rt.SessionID);
    q.ClosedReason = "runtime_ended";
    dal::UpdateRequest(tx, q);
  }
  return ended;
}

void Conversation::sayCut(store::Tx& tx, const std::shared_ptr<LiveRun>& run,
                          const std::vector<model::Turn>& cut, base::Time at,
                          const model::Runtime& rt) {
  for (const model::Turn& t : cut) {
    HostNote note;
    if (rt.Stopped) {
      note = stoppedNote(t.ExtID, LiveRun::takeStopper(run));
    } else {
      if (OwnNote(rt.EndReason)) continue;
      note = turnFailedNote(t.ID, rt.EndReason);
    }
    note.tid = t.ID;
    writeHost(tx, rt, at, note);
  }
}

// ---- applying observations ----

bool Conversation::apply(const std::string& runtime_id, const Batch& batch) {
  std::shared_ptr<LiveRun> run = core_.runOf(runtime_id);
  std::unique_lock<std::mutex> input;
  if (run) input = std::unique_lock(run->input);
  bool background_seen = false, failure_seen = false, refusal_seen = false;
  for (const harness::Observation& o : batch) {
    if (o.Kind == harness::KindBackground) background_seen = true;
    if (o.Kind == harness::KindRuntimeFailed) failure_seen = true;
    if (o.Kind == harness::KindRefusal) refusal_seen = true;
    if (!run) continue;
    // Status readers see the counters before the commit.
    if (o.Kind == harness::KindContext) {
      run->tokens = o.Tokens;
      if (o.Window > 0) run->window = o.Window;
    } else if (o.Kind == harness::KindCompaction && o.Tokens > 0) {
      run->tokens = o.Tokens;
    } else if (o.Kind == harness::KindBackground) {
      run->background = o.Background;
    }
  }
  if (run) {
    // A run-failed report is told by the exit when the process is about to end anyway.
    if (failure_seen) awaitExit(runtime_id);
    if (refusal_seen) run->offer = refusalModel();
  }
  std::optional<LiveRun::Saved> saved;
  if (run) {
    saved = run->save();
    run->own.clear();
  }

  // The run's streamed texts change with the batch, and go back with it when it fails; those of
  // a run already released stay until its reader ends.
  const std::shared_ptr<LiveTexts> texts = textsOf(runtime_id, run != nullptr);
  Facts f;
  bool committed = false;
  backoff::Backoff pacing(kApplyFirst, kApplyMax);
  for (int tries = 1;; ++tries) {
    if (texts) texts->begin();
    try {
      st_->CommitDerived([&](store::Tx& tx) {
        f = Facts{};
        // The rows the run's last batch left stand as read while no row was written since.
        bool holds = false;
        if (run) {
          run->streaming.reset();
          holds = run->streamed && run->streamed->written == dal::RowsWritten(tx);
        }
        std::optional<model::Runtime> rt =
            holds ? std::optional(run->streamed->runtime) : dal::GetRuntime(tx, runtime_id);
        if (!rt) return;
        const model::Runtime was = *rt;
        bool text_only = true;
        int applied = 0;
        for (const harness::Observation& o : batch) {
          // A handler that ends the run leaves the rest of the batch unapplied.
          if (!rt->Live() || o.Seq <= rt->ObsSeq) continue;
          const base::Time at = o.At == base::Time{} ? core_.now() : o.At;
          rt->ObsSeq = o.Seq;
          if (applyHook_) applyHook_(o);
          bool text = false;
          // Only the first observation finds the rows as the last batch left them.
          if (run) run->streamedHolds = holds && applied == 0;
          ++applied;
          const bool ended = applyTo(tx, *rt, at, o, &text);
          if (run) run->streamedHolds = false;
          if (ended) f.turnEnded = true;
          text_only = text_only && text;
          if (o.Kind == harness::KindRuntimeFailed && rt->State == model::RuntimeState::kFailed) {
            f.runFailed = true;
          }
          if (o.Kind == harness::KindReady || o.Kind == harness::KindTurnEnded ||
              o.Kind == harness::KindTurnFailed) {
            f.readyOrEnd = true;
          }
          if (o.Kind == harness::KindTurnOpened) f.turnOpened = true;
          if (o.Kind == harness::KindTitle && !o.Text.empty()) f.title = o.Text;
          f.applied = true;
        }
        if (!f.applied) return;
        f.textOnly = text_only && rt->Live() && rt->State == was.State &&
                     was.Readiness == model::Readiness::kBusy &&
                     rt->Readiness == model::Readiness::kBusy;
        // What a batch of one message's text going on leaves is kept for the next batch.
        const bool keep = run && run->streaming && applied == 1 && f.textOnly;
        if (!keep && run) run->streaming.reset();
        if (texts) {
          // Held texts due by their pace go with the batch; all of them once a turn or the run
          // ended.
          const bool all = f.turnEnded || f.runFailed || !rt->Live();
          for (const auto& [id, text] : texts->due(core_.now(), all)) {
            dal::SetMessageText(tx, id, text);
            if (keep && id == run->streaming->message.ID) {
              run->streaming->whole = false;
              run->streaming->message.Text.clear();
            }
          }
        }
        f.session = rt->SessionID;
        // A batch of streamed pieces moves only the run's sequence numbers.
        dal::UpdateRuntimeFrom(tx, was, *rt);
        if (keep) {
          // As a look-up would read the row back: its times to the millisecond.
          model::Runtime& kept = run->streaming->runtime = *rt;
          const auto stored = [](base::Time t) { return base::FromUnixMilli(base::UnixMilli(t)); };
          kept.StartedAt = stored(kept.StartedAt);
          kept.ObservedAt = stored(kept.ObservedAt);
          if (kept.ExitedAt) kept.ExitedAt = stored(*kept.ExitedAt);
          run->streaming->written = dal::RowsWritten(tx);
        }
      });
      if (run) run->streamed = std::exchange(run->streaming, std::nullopt);
      if (texts) texts->commit();
      committed = true;
      if (!f.session.empty()) outages_.committed(f.session);
      break;
    } catch (const std::exception& e) {
      if (texts) texts->rollback();
      f = Facts{};
      if (run) {
        run->streamed.reset();
        run->streaming.reset();
        run->streamedHolds = false;
        run->restore(*saved);
        run->own.clear();
      }
      if (!StoreFault(e)) {
        // The batch's own data was refused: it stays unapplied and the run goes on.
        log_.Debug("an observation batch was not applied",
                   {{"runtime", runtime_id}, base::log::Err("error", e)});
        break;
      }
      if (tries >= kApplyTries) {
        log_.Error("an observation batch could not be stored; the run is given up",
                   {{"runtime", runtime_id}, {"tries", tries}, base::log::Err("error", e)});
        if (input) input.unlock();
        giveUp(runtime_id, run, e.what());
        return false;
      }
      log_.Warn("an observation batch could not be stored; trying again",
                {{"runtime", runtime_id}, {"tries", tries}, base::log::Err("error", e)});
      // The run's later batches wait behind this one; the service's end drops it.
      if (!clock_->SleepFor(ctx_, pacing.Next())) break;
    }
  }

  std::vector<std::string> own;
  if (run) own = std::exchange(run->own, {});
  if (committed && !f.session.empty()) delivery_.learnOwn(run, f.session, own);
  if (committed && f.turnOpened && !f.session.empty()) {
    const std::string session = f.session;
    tasks_.Start([this, session](std::stop_token) { ws_.markTurn(session); });
  }
  if (committed && f.runFailed) {
    try {
      opt_.Launcher->Stop(base::Context().On(*clock_).WithTimeout(opt_.LauncherTimeout),
                          runtime_id);
    } catch (const std::exception& e) {
      log_.Warn("failed runtime cleanup", {{"runtime", runtime_id}, base::log::Err("error", e)});
    }
    needs_.Release(runtime_id);
  }
  if (committed && f.applied && f.textOnly && !background_seen) {
    // A text going on in a busy turn moves no status, nothing the waiting list or a notice shows
    // of a busy session, no hold (a busy session has no linger countdown) and no board entry:
    // the history's watchers and the live upload are told, the status listeners are not.
    core_.notifyText(f.session);
  } else if (committed && f.applied) {
    core_.notify(f.session);
  } else if (background_seen && run && !run->session.empty()) {
    statuses_.notifyStatus(run->session);
  }
  if (committed && f.turnEnded) {
    core_.wakeUpload();
    if (opt_.TurnEnded) opt_.TurnEnded();
  }
  if (committed && !f.session.empty()) {
    if (f.turnEnded) {
      needs_.NameAfterTurn(f.session, f.title);
    } else if (!f.title.empty()) {
      needs_.NameAfterTurn(f.session, f.title);
    }
  }
  // Settings kept for the end of the turn go to the run at its next prompt.
  if (committed && f.readyOrEnd && !f.runFailed && LiveRun::hasPending(run)) tuning_.kickTune(run);
  return true;
}

void Conversation::giveUp(const std::string& runtime_id, const std::shared_ptr<LiveRun>& run,
                          const std::string& error) {
  // Marked FAILED as a run failure is, when the store takes this one write; otherwise the
  // process's exit, which the launcher reports, ends the runtime row.
  std::string session = run ? run->session : "";
  bool turn_ended = false;
  try {
    st_->Commit([&](store::Tx& tx) {
      turn_ended = false;
      std::optional<model::Runtime> rt = dal::GetRuntime(tx, runtime_id);
      if (!rt || !rt->Live()) return;
      const base::Time at = core_.now();
      rt->State = model::RuntimeState::kFailed;
      rt->ExitedAt = at;
      rt->ObservedAt = at;
      rt->Error = core_.redact(rt->SessionID, rt->ID,
                               "the run's observations could not be stored: " + error);
      rt->Readiness = model::Readiness::kUnknown;
      rt->EndReason = model::EndReason::kOther;
      core_.note(rt->SessionID, rt->ID, "exit", *rt->Error, at);
      std::vector<model::Turn> cut = endConversation(tx, at, *rt);
      sayCut(tx, run, cut, at, *rt);
      turn_ended = !cut.empty();
      dal::UpdateRuntime(tx, *rt);
      session = rt->SessionID;
    });
  } catch (const std::exception& e) {
    turn_ended = false;
    log_.Warn("a given-up run could not be marked failed",
              {{"runtime", runtime_id}, base::log::Err("error", e)});
  }
  try {
    opt_.Launcher->Stop(base::Context().On(*clock_).WithTimeout(opt_.LauncherTimeout), runtime_id);
  } catch (const std::exception& e) {
    log_.Warn("failed runtime cleanup", {{"runtime", runtime_id}, base::log::Err("error", e)});
  }
  needs_.Release(runtime_id);
  if (!session.empty()) core_.notify(session);
  if (turn_ended) {
    core_.wakeUpload();
    if (opt_.TurnEnded) opt_.TurnEnded();
  }
}

std::string Conversation::storedTurnOf(store::Tx& tx, const model::Runtime& rt,
                                       const std::string& turn) {
  if (turn.empty()) return "";
  std::optional<model::Turn> t = dal::TurnByExt(tx, rt.ID, turn);
  return t ? t->ID : "";
}

bool Conversation::applyTo(store::Tx& tx, model::Runtime& rt, base::Time at,
                           const harness::Observation& seen, bool* text_only) {
  std::shared_ptr<LiveRun> run = core_.runOf(rt.ID);
  // The handlers read the turn as the host stores it: the observation is copied only when that
  // differs from the harness's id (its text may be a whole reply).
  std::optional<harness::Observation> translated;
  if (run) {
    std::string turn = run->storedTurn(seen);
    if (turn != seen.TurnID) {
      translated.emplace(seen);
      translated->TurnID = std::move(turn);
    }
  }
  const harness::Observation& o = translated ? *translated : seen;
  switch (o.Kind) {
    case harness::KindReady:
      requests_.requestReadiness(tx, rt, model::Readiness::kAtPrompt);
      return false;
    case harness::KindTurnOpened:
      return onTurnOpened(tx, rt, run, at, o);
    case harness::KindMessage: {
      const bool stored = onMessage(tx, rt, run, at, o);
      if (text_only != nullptr) *text_only = stored;
      return false;
    }
    case harness::KindHeld:
      requests_.onHeld(tx, rt, run, at, o);
      return false;
    case harness::KindResolved:
    case harness::KindRequestClosed:
      requests_.onResolved(tx, rt, run, at, o);
      return false;
    case harness::KindTurnEnded:
    case harness::KindTurnFailed:
      return onTurnEnd(tx, rt, run, at, o);
    case harness::KindConversation:
      onConversation(tx, rt, run, at, o);
      return false;
    case harness::KindContext:
      onContext(tx, rt, run, at, o);
      return false;
    case harness::KindInjection:
      onInjection(tx, rt, run, at, o);
      return false;
    case harness::KindNotice:
      needs_.Notice(tx, o.Text, at, rt);
      return false;
    case harness::KindRuntimeFailed:
      return onRuntimeFailed(tx, rt, run, at, o);
    case harness::KindCommandResult:
      onCommandResult(tx, rt, run, at, o);
      return false;
    case harness::KindActivity:
      onActivity(tx, rt, run, at, o);
      return false;
    case harness::KindWarning:
      onWarning(tx, rt, run, at, o);
      return false;
    case harness::KindSettings:
      onSettings(tx, rt, run, at, o);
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
    case harness::KindRefusal:
      onRefusal(tx, rt, run, at, o);
      return false;
    case harness::KindCommands:
      cmds_.keepCommands(tx, run, o.Commands, at);
      return false;
    case harness::KindConversationArchived:
      onConversationArchived(tx, rt, run, at, o);
      return false;
    case harness::KindJoined:
      onJoined(tx, rt, run, at, o);
      return false;
    case harness::KindJoinDropped:
      joinDropped(tx, rt, run, o.Join, at);
      return false;
    case harness::KindTool:
      onTool(tx, rt, run, at, o);
      return false;
    case harness::KindFolder:
      onFolder(tx, rt, run, at, o);
      return false;
    default:
      // Background counts were taken before the transaction; titles name after the commit.
      return false;
  }
}

// ---- turns ----

bool Conversation::onTurnOpened(store::Tx& tx, model::Runtime& rt,
                                const std::shared_ptr<LiveRun>& run, base::Time at,
                                const harness::Observation& o) {
  if (dal::TurnByExt(tx, rt.ID, o.TurnID)) return false;
  std::vector<model::Turn> superseded =
      dal::EndRunningTurns(tx, rt.ID, model::TurnState::kSuperseded, at, std::nullopt);
  for (const model::Turn& t : superseded) {
    requests_.closeTurnRequests(tx, t.ID, "turn_superseded", at, rt);
    if (run) run->forgetTurn(t.ExtID);
  }
  requests_.requestReadiness(tx, rt, model::Readiness::kBusy);
  model::Turn t;
  t.ID = core_.newID("tu_");
  t.SessionID = rt.SessionID;
  t.RuntimeID = rt.ID;
  t.ExtID = o.TurnID;
  t.State = model::TurnState::kRunning;
  t.OpenedAt = at;
  t.Seq = dal::NextSeq(tx, rt.SessionID);
  t.Source = ModelSource(o.Source);
  dal::InsertTurn(tx, t);
  const bool ended = !superseded.empty();

  bool compacting = false;
  if (run && o.Source == harness::SourceHost) {
    std::lock_guard lock(run->stateMu);
    compacting = std::exchange(run->compacting, false);
  }
  std::optional<model::Activity> activity;
  if (o.Source == harness::SourceGoal) {
    activity = model::Activity{model::RuntimeActivity::kGoal, 0, 0, at, {}};
  } else if (compacting) {
    activity = model::Activity{model::RuntimeActivity::kCompacting, 0, 0, at, {}};
  }
  if (run) run->setActivity(activity, true);
  if (compacting) startCompaction(tx, rt, run, at, t.ID, o);

  if (!o.Join.empty()) {
    joinTo(tx, rt, run, o.Join, t.ID, t.ExtID, at);
    return ended;
  }
  if (run && (o.Source == harness::SourceGoal || o.Source == harness::SourceAgent)) {
    run->own.push_back(t.ExtID);
  }
  if (o.Source == harness::SourceAgent) return ended;
  if (!o.Submitted.empty()) {
    if (run) run->message.clear();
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
    return ended;
  }
  if (!run || o.Source != harness::SourcePerson) return ended;
  std::shared_ptr<LiveRun::Given> given = std::exchange(run->next, nullptr);
  bool bound = false;
  if (!run->message.empty()) {
    std::optional<model::Message> m = dal::MessageByID(tx, run->message);
    if (m && m->RuntimeID == rt.ID && m->TurnID.empty()) {
      m->TurnID = t.ID;
      m->Seq = dal::NextSeq(tx, rt.SessionID);
      dal::UpdateMessage(tx, *m);
      bound = true;
    }
    run->message.clear();
  }
  if (!given) return ended;
  if (!bound && given->messageID.empty() && !given->commandID.empty()) {
    run->opened[given->commandID] = t.ExtID;
  }
  if (given->memory || !given->records.empty()) run->taking[t.ExtID] = given;
  if (!given->chosen.empty()) {
    // The refs go in with the insert's own position.
    t.MemoryRefs = given->chosen;
    dal::UpdateTurn(tx, t);
  }
  return ended;
}

bool Conversation::onTurnEnd(store::Tx& tx, model::Runtime& rt, const std::shared_ptr<LiveRun>& run,
                             base::Time at, const harness::Observation& o) {
  if (run) {
    run->forgetTurn(o.TurnID);
    run->hostTurn = false;
    settleNetworkDiagnostic(rt, run, o.Error);
    run->setActivity(std::nullopt, true);
    run->reachable();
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
    t->Error = core_.redact(rt.SessionID, rt.ID, o.Error);
    rt.EndReason = reason;
  }
  dal::UpdateTurn(tx, *t);
  using R = model::EndReason;
  if (failed && (reason == R::kSignedOut || reason == R::kCredentials ||
                 reason == R::kUnreachable || reason == R::kLimited)) {
    outages_.failed(rt.SessionID);
  }
  if (!failed) outages_.harnessAnswered(tx, rt, run, at);
  outages_.continuedEnded(tx, rt, run, *t);
  turnCompaction(tx, rt, run, at, reason, o.Error);

  if (reason == R::kStopped) {
    writeHost(tx, rt, at, stoppedNote(o.TurnID, LiveRun::takeStopper(run)));
  } else if (reason == R::kRefused && !LiveRun::refusalSaid(run, o.TurnID)) {
    writeHost(tx, rt, at,
              refusalNote(run ? run->offer : "", o, run ? run->refusedOn() : model::Live{}));
  } else if (failed && reason != R::kRefused && !OwnNote(reason)) {
    writeHost(tx, rt, at, turnFailedNote(t->ID, reason));
  }
  endNotes(tx, rt, run, reason, o.TurnID, at);
  std::string close = "turn_ended";
  if (failed) close = o.Error == "interrupted" ? "interrupted" : "turn_failed";
  requests_.closeTurnRequests(tx, t->ID, close, at, rt);
  // A joined message that no turn took yet opens the harness's next turn (or is told dropped,
  // and the harness then says it is ready): the agent is not at its prompt meanwhile, and what
  // is typed now would be refused.
  const bool joined_next = run && !run->joins.empty();
  requests_.requestReadiness(tx, rt,
                             joined_next ? model::Readiness::kBusy : model::Readiness::kAtPrompt);
  return true;
}

// A failure of a process that is ending is told by its exit, with the exit's texts.
bool Conversation::onRuntimeFailed(store::Tx& tx, model::Runtime& rt,
                                   const std::shared_ptr<LiveRun>& run, base::Time at,
                                   const harness::Observation& o) {
  if (leaveToExit(rt, run, o)) return false;
  rt.State = model::RuntimeState::kFailed;
  rt.ExitedAt = at;
  rt.ObservedAt = at;
  rt.Error = core_.redact(rt.SessionID, rt.ID, o.Error);
  rt.Readiness = model::Readiness::kUnknown;
  rt.EndReason = ModelEnd(o.End);
  if (rt.EndReason == model::EndReason::kUnknown) rt.EndReason = model::EndReason::kOther;
  core_.note(rt.SessionID, rt.ID, "exit", "the run failed: " + o.Error, at);
  endNotes(tx, rt, run, rt.EndReason, "", at);
  std::vector<model::Turn> cut = endConversation(tx, at, rt);
  sayCut(tx, run, cut, at, rt);
  return !cut.empty();
}

void Conversation::settleNetworkDiagnostic(const model::Runtime& rt,
                                           const std::shared_ptr<LiveRun>& run,
                                           const std::string& text) {
  std::optional<std::string> line = diags_.SettleNetwork(rt.SessionID, rt.ID, text);
  if (!line || !run) return;
  std::lock_guard lock(run->stateMu);
  run->live.Diagnostic = std::move(*line);
}

}  // namespace quav::session::service
