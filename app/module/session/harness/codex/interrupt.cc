// Stopping a running turn. Codex is asked once however many callers ask meanwhile; once it has
// acknowledged, an active goal is paused (else Codex would take the work up again by itself) and
// the turn's sub-agents are stopped too: their open approvals cancelled, their turns interrupted.
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "base/error.h"
#include "base/wait.h"

namespace quav::session::harness::codex {

void AppServerRun::Interrupt(const base::Context& c) { stopTurn(c, true); }

void AppServerRun::stopTurn(const base::Context& c, bool pauseGoal) {
  // One wait bounds the whole stop, the goal and the sub-agents included.
  const base::Context bounded = c.On(clockRef()).WithTimeout(wait);
  std::shared_ptr<RootTurn> turn;
  std::shared_ptr<Interruption> attempt;
  std::string on_thread;
  std::string native;
  {
    std::unique_lock lock(mu);
    if (q->Closed()) throw base::Error(ErrNoTurn);
    if (!active) {
      const int working = background;
      lock.unlock();
      if (working <= 0) throw base::Error(ErrNoTurn);
      stopChildren(bounded, nullptr);
      return;
    }
    if (active->control) {
      // An own command: cancelling its call is the whole stop; Codex runs nothing for it.
      std::function<void()> cancel_command = active->control;
      lock.unlock();
      cancel_command();
      return;
    }
    if (active->native.empty()) throw base::Error(ErrNotAtPrompt);
    if (active->stop) {
      std::shared_ptr<Interruption> under_way = active->stop;
      base::Wait(replied, lock, bounded,
                 [&] { return under_way->done.Notified() || q->Done().Notified(); });
      if (under_way->done.Notified()) {
        if (under_way->err) std::rethrow_exception(under_way->err);
        return;
      }
      if (q->Done().Notified()) throw base::Error(ErrNoTurn);
      throw base::ContextError(bounded);
    }
    turn = active;
    attempt = std::make_shared<Interruption>();
    turn->stop = attempt;
    on_thread = thread;
    native = turn->native;
  }

  std::exception_ptr err;
  try {
    interrupt(bounded, on_thread, native);
  } catch (...) {
    err = std::current_exception();
  }
  if (!err) {
    if (pauseGoal) pauseGoalForStop(bounded);
    stopChildren(bounded, turn);
  }

  {
    std::lock_guard lock(mu);
    attempt->err = err;
    // A failed attempt leaves the turn as it was, so a later stop asks again.
    if (err && turn->stop == attempt) turn->stop.reset();
    attempt->done.Notify();
    replied.notify_all();
  }
  if (err) std::rethrow_exception(err);
}

void AppServerRun::interrupt(const base::Context& c, const std::string& of_thread,
                             const std::string& turn) {
  const base::Context bounded = c.On(clockRef()).WithTimeout(wait);
  Json params = Json::object();
  params["threadId"] = of_thread;
  params["turnId"] = turn;
  auto [id, slot] = callWith(bounded, "turn/interrupt", params, RpcWait{});
  RpcReply r;
  const WaitEnd end = awaitReply(bounded, slot, &r);
  forget(id);
  switch (end) {
    case WaitEnd::kClosed:
      throw base::Error(ErrNoTurn);
    case WaitEnd::kReadEnded:
      throw base::Error("codex ended before acknowledging the interrupt");
    case WaitEnd::kContext:
      throw base::ContextError(bounded);
    case WaitEnd::kReply:
      break;
  }
  if (r.error()) throw Refusal("interrupt", std::to_string(r.Code), r.Err);
}

void AppServerRun::stopChildren(const base::Context& c, const std::shared_ptr<RootTurn>& owner) {
  struct Approval {
    std::string request;
    std::string thread;
  };
  std::vector<Approval> approvals;
  std::vector<ChildTurn> running;
  {
    std::lock_guard lock(mu);
    for (const auto& [request, p] : asks) {
      // The main thread's approvals are Codex's to settle once its turn stops.
      if (p.thread == thread) continue;
      const bool mine = !owner || p.turn == owner->id ||
                        (p.turn.empty() && ownerLocked(p.thread, p.native) == owner);
      if (mine) approvals.push_back({request, p.thread});
    }
    running = runningChildrenLocked(owner);
  }
  const std::string turn_id = owner ? owner->id : std::string();

  for (const Approval& a : approvals) {
    std::lock_guard lock(mu);
    if (!asks.count(a.request)) continue;
    try {
      answerHeldLocked(c, a.request, true, "deny_stop", "", {}, false);
    } catch (const std::exception& e) {
      Observation w;
      w.Kind = KindWarning;
      w.TurnID = turn_id;
      w.Text = fmt::format("codex could not cancel approval {} for child agent {}: {}", a.request,
                           a.thread, e.what());
      emit(std::move(w));
    }
  }

  if (running.empty()) return;
  // The sub-agents are stopped side by side, each within what is left of the stop's wait; the
  // run's end ends them too.
  base::CancelScope scope(c);
  std::stop_callback by_run(cancel.get_token(), [&scope] { scope.Cancel(); });
  std::latch left(static_cast<std::ptrdiff_t>(running.size()));
  for (const ChildTurn& child : running) {
    auto stop_child = [this, &scope, &left, &turn_id, child](std::stop_token) {
      struct Done {
        std::latch& left;
        ~Done() { left.count_down(); }
      } done{left};
      {
        std::lock_guard lock(mu);
        auto it = children.find(child.thread);
        // It may have finished, or moved on to another turn, since it was collected.
        if (it == children.end() || it->second.turn != child.turn ||
            it->second.agent.Status != "running") {
          return;
        }
      }
      try {
        interrupt(scope.context(), child.thread, child.turn);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        Observation w;
        w.Kind = KindWarning;
        w.TurnID = turn_id;
        w.Text = fmt::format("codex could not stop child agent {}: {}", child.thread, e.what());
        emit(std::move(w));
      }
    };
    if (!work.Start(stop_child)) left.count_down();
  }
  left.wait();
}

void AppServerRun::pauseGoalForStop(const base::Context& c) {
  try {
    std::optional<Goal> now = ReadGoal(c);
    if (!now || now->Status != "active") return;
    std::string of_thread;
    {
      std::lock_guard lock(mu);
      of_thread = thread;
    }
    Json params = Json::object();
    params["status"] = "paused";
    params["origin"] = "automatic";
    goalRPC(c, of_thread, "thread/goal/set", std::move(params), false);
  } catch (const std::exception& e) {
    if (base::Is(e, ErrGoalsOff)) return;
    std::lock_guard lock(mu);
    Observation w;
    w.Kind = KindWarning;
    w.Text = fmt::format(
        "codex acknowledged the stop but could not pause its goal; it may continue "
        "autonomously: {}",
        e.what());
    emit(std::move(w));
  }
}

}  // namespace quav::session::harness::codex
