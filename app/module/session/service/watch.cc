// Launcher events into runtime rows: one watcher task per started runtime applies each event of
// its run in a store transaction of its own.
#include <utility>

#include "app/internal/backoff/backoff.h"
#include "app/internal/store/store.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/service/service.h"

namespace quav::session::service {

namespace {

// Above any sequence number a launcher gives, so nothing of the run is applied after it.
constexpr int64_t kLostSeq = (int64_t{1} << 62) - 1;

// Pacing of an exit event's commit that failed: the runtime would otherwise stay live with
// nobody watching it, and every later start of its session would be refused.
constexpr base::Duration kRetryFirst = 100 * base::kMillisecond;
constexpr base::Duration kRetryMax = 5 * base::kSecond;

}  // namespace

void Service::watch(const model::Runtime& rt) {
  watching_.add();
  const bool started = tasks_.Start([this, rt](std::stop_token) {
    try {
      watchTask(rt);
    } catch (const std::exception& e) {
      log_.Error("runtime watcher failed", {{"runtime", rt.ID}, base::log::Err("error", e)});
    }
    watching_.done();
  });
  if (!started) watching_.done();
}

void Service::watchTask(const model::Runtime& rt) {
  launcher::EventQueue q;
  try {
    q = opt_.Launcher->Events(ctx_, rt.ID);
  } catch (const std::exception&) {
    launcher::Event lost;
    lost.RuntimeID = rt.ID;
    lost.Generation = rt.Generation;
    lost.Seq = kLostSeq;
    lost.Kind = launcher::EventKind::EventStartFailed;
    lost.At = now();
    lost.Error = "the launcher lost the runtime";
    observe(std::nullopt, lost);
    return;
  }
  while (std::optional<launcher::Event> e = q->Pop(ctx_)) {
    const bool terminal = e->Terminal();
    std::optional<launcher::ErrorTail> tail;
    if (terminal) {
      finish(rt.ID);
      tail = errorTail(rt.ID);
    }
    observe(tail, *e);
    if (terminal) return;
  }
}

std::optional<launcher::ErrorTail> Service::errorTail(const std::string& runtime_id) {
  auto* out = dynamic_cast<launcher::ErrorOutputReader*>(opt_.Launcher);
  if (out == nullptr) return std::nullopt;
  try {
    return out->ErrorOutput(launcherScope(), runtime_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Service::observe(const std::optional<launcher::ErrorTail>& tail, const launcher::Event& e) {
  bool ended = false, applied = false, turn_ended = false;
  std::string session;
  backoff::Backoff pacing(kRetryFirst, kRetryMax);
  // What the cut turns' notes take from the run goes back when their write is rolled back.
  std::shared_ptr<LiveRun> run = runOf(e.RuntimeID);
  // A start's process id and readiness matter only while the machine that runs the process does:
  // a host that crashes keeps them all the same (the log is written at each commit), and after
  // the machine itself went down recovery ends the run in any case. So they commit as derived
  // data, without a flush of their own; an end is flushed, with the notes it writes.
  const bool derived =
      e.Kind == launcher::EventKind::EventStarted || e.Kind == launcher::EventKind::EventReady;
  void (store::Store::*const commit)(const store::TxFunc&) =
      derived ? &store::Store::CommitDerived : &store::Store::Commit;
  for (;;) {
    const StopCause cause = run ? run->reportStop() : StopCause{};
    try {
      (st_->*commit)([&](store::Tx& tx) {
        ended = applied = turn_ended = false;
        session.clear();
        if (observeHook_) observeHook_(e);
        std::optional<model::Runtime> rt = dal::GetRuntime(tx, e.RuntimeID);
        if (!rt || !rt->Live()) return;
        if (e.Generation != rt->Generation || e.Seq <= rt->LastSeq) return;
        std::optional<model::Session> s = dal::GetSession(tx, rt->SessionID);
        if (!s || s->RuntimeID != rt->ID) return;
        const base::Time at = e.At == base::Time{} ? now() : e.At;
        rt->ObservedAt = at;
        rt->LastSeq = e.Seq;
        switch (e.Kind) {
          case launcher::EventKind::EventStarted:
            rt->PID = e.PID;
            rt->PIDIdentity = e.PIDIdentity;
            break;
          case launcher::EventKind::EventReady:
            rt->State = model::RuntimeState::kReady;
            break;
          case launcher::EventKind::EventExited:
            rt->State = model::RuntimeState::kExited;
            rt->ExitedAt = at;
            rt->ExitCode = e.ExitCode;
            rt->Readiness = model::Readiness::kUnknown;
            if (!e.Error.empty()) rt->Error = redact(rt->SessionID, rt->ID, e.Error);
            exited(tx, *rt, tail, at, *s);
            break;
          case launcher::EventKind::EventStartFailed:
            rt->Error = e.Error.empty() ? "the launcher reported a failure"
                                        : redact(rt->SessionID, rt->ID, e.Error);
            rt->State = model::RuntimeState::kFailed;
            rt->ExitedAt = at;
            rt->Readiness = model::Readiness::kUnknown;
            if (rt->EndReason == model::EndReason::kUnknown) {
              rt->EndReason = model::EndReason::kOther;
            }
            note(rt->SessionID, rt->ID, "exit", *rt->Error, at);
            break;
          default:
            return;
        }
        session = rt->SessionID;
        applied = true;
        ended = !rt->Live();
        if (ended) {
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
          conv_.sayCut(tx, runOf(rt->ID), cut, at, *rt);
          turn_ended = !cut.empty();
        }
        dal::UpdateRuntime(tx, *rt);
      });
      break;
    } catch (const std::exception& err) {
      ended = applied = turn_ended = false;
      if (run) run->restoreStopper(cause);
      if (!e.Terminal()) break;  // a later event of the run carries on from where it stands
      if (ctx_.Done()) break;
      base::Duration pause = pacing.Next();
      log_.Warn("a run's end could not be recorded; trying again",
                {{"runtime", e.RuntimeID}, base::log::Err("error", err)});
      if (!clock_->SleepFor(ctx_, pause)) break;
    }
  }
  if (e.Terminal()) {
    // The run is over whether or not its end was recorded.
    if (session.empty() && run) session = run->session;
    release(e.RuntimeID);
    if (!session.empty()) notify(session);
  } else if (applied) {
    statuses_.notifyStatus(session);
  }
  if (turn_ended) {
    wakeUpload();
    if (opt_.TurnEnded) opt_.TurnEnded();
  }
}

void Service::notice(store::Tx& tx, const std::string& text, base::Time at,
                     const model::Runtime& rt) {
  model::Message m;
  m.Seq = dal::NextSeq(tx, rt.SessionID);
  m.ID = newID("ms_");
  m.SessionID = rt.SessionID;
  m.RuntimeID = rt.ID;
  m.ExtID = newID("notice-");
  m.Author = model::Author::kHost;
  m.Text = text;
  m.Revision = 1;
  m.Final = true;
  m.CreatedAt = at;
  m.UpdatedAt = at;
  dal::InsertMessage(tx, m);
}

}  // namespace quav::session::service
