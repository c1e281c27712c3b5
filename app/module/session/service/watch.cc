// Launcher events into runtime rows: what a launcher reports as it starts a process (started,
// ready) is filed with the start's own write; one watcher task per started runtime applies the
// later events of its run in store transactions of their own, those that are there at once in
// one.
#include <span>
#include <utility>
#include <vector>

#include "app/internal/backoff/backoff.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/conversation_part.h"
#include "app/module/session/service/launcher_events.h"
#include "app/module/session/service/live_run.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/statuses.h"
#include "base/tasks.h"

namespace quav::session::service {

namespace {

// Above any sequence number a launcher gives, so nothing of the run is applied after it.
constexpr int64_t kLostSeq = (int64_t{1} << 62) - 1;

// Pacing of an exit event's commit that failed: the runtime would otherwise stay live with
// nobody watching it, and every later start of its session would be refused.
constexpr base::Duration kRetryFirst = 100 * base::kMillisecond;
constexpr base::Duration kRetryMax = 5 * base::kSecond;

// A start's process id or readiness onto its row; false for any other event.
bool ApplyStarted(model::Runtime& rt, const launcher::Event& e, base::Time at) {
  switch (e.Kind) {
    case launcher::EventKind::EventStarted:
      rt.PID = e.PID;
      rt.PIDIdentity = e.PIDIdentity;
      break;
    case launcher::EventKind::EventReady:
      rt.State = model::RuntimeState::kReady;
      break;
    default:
      return false;
  }
  rt.ObservedAt = at;
  rt.LastSeq = e.Seq;
  return true;
}

}  // namespace

LauncherEvents::LauncherEvents(Core& core, Needs needs)
    : Part(core),
      needs_(std::move(needs)),
      watching_(*needs_.Watching),
      conv_(*needs_.Conversation),
      statuses_(*needs_.Statuses) {}

LauncherEvents::Subscribed LauncherEvents::takeStarted(store::Tx& tx, const model::Runtime& rt) {
  Subscribed out;
  try {
    out.queue = opt_.Launcher->Events(ctx_, rt.ID);
  } catch (const std::exception&) {
    return {};  // the watcher finds the runtime lost
  }
  model::Runtime row = rt;
  bool any = false;
  while ((out.next = out.queue->TryPop())) {
    const launcher::Event& e = *out.next;
    if (e.Generation != row.Generation || e.Seq <= row.LastSeq) continue;
    if (!ApplyStarted(row, e, e.At == base::Time{} ? core_.now() : e.At)) break;
    if (observeHook_) observeHook_(e);
    any = true;
  }
  if (any) dal::UpdateRuntimeStarted(tx, row);
  return out;
}

void LauncherEvents::watch(const model::Runtime& rt, std::shared_ptr<base::Signal> settled,
                           Subscribed from) {
  watching_.add();
  const bool started = tasks_.Start([this, rt, settled, from = std::move(from)](std::stop_token) {
    try {
      watchTask(rt, settled.get(), from);
    } catch (const std::exception& e) {
      log_.Error("runtime watcher failed", {{"runtime", rt.ID}, base::log::Err("error", e)});
    }
    watching_.done();
  });
  if (!started) watching_.done();
}

void LauncherEvents::watchTask(const model::Runtime& rt, const base::Signal* settled,
                               Subscribed from) {
  launcher::EventQueue q = std::move(from.queue);
  try {
    if (!q) q = opt_.Launcher->Events(ctx_, rt.ID);
  } catch (const std::exception&) {
    if (settled != nullptr) settled->Wait(ctx_);
    launcher::Event lost;
    lost.RuntimeID = rt.ID;
    lost.Generation = rt.Generation;
    lost.Seq = kLostSeq;
    lost.Kind = launcher::EventKind::EventStartFailed;
    lost.At = core_.now();
    lost.Error = "the launcher lost the runtime";
    observe(std::nullopt, lost);
    return;
  }
  if (settled != nullptr && !settled->Wait(ctx_)) return;
  // The events already there when one is taken go in one commit (a start's started and ready
  // come together); the terminal event waits for the run's last observations and goes alone.
  std::optional<launcher::Event> next = std::move(from.next);
  for (;;) {
    std::optional<launcher::Event> e = next ? std::exchange(next, std::nullopt) : q->Pop(ctx_);
    if (!e) return;
    if (e->Terminal()) {
      needs_.Finish(rt.ID);
      observe(errorTail(rt.ID), *e);
      // Its end is applied and its tail read: nothing asks the launcher about the run again, so
      // what its record holds goes now rather than at the session's next start.
      if (auto* f = dynamic_cast<launcher::Forgetter*>(opt_.Launcher)) f->Forget(rt.ID);
      return;
    }
    std::vector<launcher::Event> batch{std::move(*e)};
    while ((next = q->TryPop()) && !next->Terminal()) {
      batch.push_back(std::move(*next));
      next.reset();
    }
    observe(std::nullopt, batch);
  }
}

std::optional<launcher::ErrorTail> LauncherEvents::errorTail(const std::string& runtime_id) {
  auto* out = dynamic_cast<launcher::ErrorOutputReader*>(opt_.Launcher);
  if (out == nullptr) return std::nullopt;
  try {
    return out->ErrorOutput(core_.launcherScope(), runtime_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void LauncherEvents::observe(const std::optional<launcher::ErrorTail>& tail,
                             const launcher::Event& e) {
  observe(tail, std::span<const launcher::Event>(&e, 1));
}

void LauncherEvents::observe(const std::optional<launcher::ErrorTail>& tail,
                             std::span<const launcher::Event> events) {
  if (events.empty()) return;
  const launcher::Event& last = events.back();
  bool applied = false, turn_ended = false;
  std::string session;
  backoff::Backoff pacing(kRetryFirst, kRetryMax);
  // What the cut turns' notes take from the run goes back when their write is rolled back.
  std::shared_ptr<LiveRun> run = core_.runOf(last.RuntimeID);
  // A start's process id and readiness matter only while the machine that runs the process does:
  // a host that crashes keeps them all the same (the log is written at each commit), and after
  // the machine itself went down recovery ends the run in any case. So they commit as derived
  // data, without a flush of their own; an end is flushed, with the notes it writes.
  bool derived = true;
  for (const launcher::Event& e : events) {
    derived = derived && (e.Kind == launcher::EventKind::EventStarted ||
                          e.Kind == launcher::EventKind::EventReady);
  }
  void (store::Store::*const commit)(const store::TxFunc&) =
      derived ? &store::Store::CommitDerived : &store::Store::Commit;
  // The events applied in order to their runtime's row, read once and written once, inside the
  // commit; whether any was.
  auto apply = [&](store::Tx& tx) {
    std::optional<model::Runtime> rt;
    std::optional<model::Session> s;
    bool any = false;
    if (observeHook_) {
      for (const launcher::Event& e : events) observeHook_(e);
    }
    for (const launcher::Event& e : events) {
      if (!rt && !(rt = dal::GetRuntime(tx, e.RuntimeID))) return false;
      if (!rt->Live()) continue;
      if (e.Generation != rt->Generation || e.Seq <= rt->LastSeq) continue;
      if (!s && !(s = dal::GetSession(tx, rt->SessionID))) return false;
      if (s->RuntimeID != rt->ID) return false;
      if (e.Kind != launcher::EventKind::EventStarted &&
          e.Kind != launcher::EventKind::EventReady && e.Kind != launcher::EventKind::EventExited &&
          e.Kind != launcher::EventKind::EventStartFailed) {
        continue;
      }
      const base::Time at = e.At == base::Time{} ? core_.now() : e.At;
      if (ApplyStarted(*rt, e, at)) {
        session = rt->SessionID;
        any = true;
        continue;
      }
      rt->ObservedAt = at;
      rt->LastSeq = e.Seq;
      switch (e.Kind) {
        case launcher::EventKind::EventExited:
          rt->State = model::RuntimeState::kExited;
          rt->ExitedAt = at;
          rt->ExitCode = e.ExitCode;
          rt->Readiness = model::Readiness::kUnknown;
          if (!e.Error.empty()) rt->Error = core_.redact(rt->SessionID, rt->ID, e.Error);
          exited(tx, *rt, tail, at, *s);
          break;
        default:  // EventStartFailed
          rt->Error = e.Error.empty() ? "the launcher reported a failure"
                                      : core_.redact(rt->SessionID, rt->ID, e.Error);
          rt->State = model::RuntimeState::kFailed;
          rt->ExitedAt = at;
          rt->Readiness = model::Readiness::kUnknown;
          if (rt->EndReason == model::EndReason::kUnknown) {
            rt->EndReason = model::EndReason::kOther;
          }
          core_.note(rt->SessionID, rt->ID, "exit", *rt->Error, at);
          break;
      }
      session = rt->SessionID;
      any = true;
      if (!rt->Live()) {
        const std::string err = rt->Error.value_or("");
        const int code = rt->ExitCode.value_or(0);
        base::log::Logger l = log_;
        if (rt->Stopped && rt->State == model::RuntimeState::kExited) {
          l.Info("run stopped", {{"session", session}, {"runtime", rt->ID}, {"code", code}});
        } else if (rt->State == model::RuntimeState::kFailed) {
          l.Warn("run failed", {{"session", session}, {"runtime", rt->ID}, {"error", err}});
        } else if (code != 0) {
          l.Warn("run exited",
                 {{"session", session}, {"runtime", rt->ID}, {"code", code}, {"error", err}});
        } else {
          l.Info("run exited", {{"session", session}, {"runtime", rt->ID}});
        }
        std::vector<model::Turn> cut = conv_.endConversation(tx, at, *rt);
        conv_.sayCut(tx, core_.runOf(rt->ID), cut, at, *rt);
        if (!cut.empty()) turn_ended = true;
      }
    }
    if (any) dal::UpdateRuntime(tx, *rt);
    return any;
  };
  for (;;) {
    const StopCause cause = run ? run->reportStop() : StopCause{};
    try {
      (st_->*commit)([&](store::Tx& tx) {
        applied = turn_ended = false;
        session.clear();
        applied = apply(tx);
      });
      break;
    } catch (const std::exception& err) {
      applied = turn_ended = false;
      if (run) run->restoreStopper(cause);
      if (!last.Terminal()) break;  // a later event of the run carries on from where it stands
      if (ctx_.Done()) break;
      base::Duration pause = pacing.Next();
      log_.Warn("a run's end could not be recorded; trying again",
                {{"runtime", last.RuntimeID}, base::log::Err("error", err)});
      if (!clock_->SleepFor(ctx_, pause)) break;
    }
  }
  if (last.Terminal()) {
    // The run is over whether or not its end was recorded.
    if (session.empty() && run) session = run->session;
    needs_.Release(last.RuntimeID);
    if (!session.empty()) core_.notify(session);
  } else if (applied) {
    statuses_.notifyStatus(session);
  }
  if (turn_ended) {
    core_.wakeUpload();
    if (opt_.TurnEnded) opt_.TurnEnded();
  }
}

void LauncherEvents::notice(store::Tx& tx, const std::string& text, base::Time at,
                            const model::Runtime& rt) {
  model::Message m;
  m.Seq = dal::NextSeq(tx, rt.SessionID);
  m.ID = core_.newID("ms_");
  m.SessionID = rt.SessionID;
  m.RuntimeID = rt.ID;
  m.ExtID = core_.newID("notice-");
  m.Author = model::Author::kHost;
  m.Text = text;
  m.Revision = 1;
  m.Final = true;
  m.CreatedAt = at;
  m.UpdatedAt = at;
  dal::InsertMessage(tx, m);
}

}  // namespace quav::session::service
