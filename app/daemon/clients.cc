#include "app/daemon/clients.h"

namespace quav::daemon {

namespace {

// The context measured on the clients' clock, so that one wait watches the change queue, the
// caller's end and a timer on that clock together. A deadline on another clock is carried over as
// the time it has left.
base::Context OnClock(const base::Context& ctx, base::TimeSource& clock) {
  if (&ctx.clock() == &clock) return ctx;
  return ctx.On(clock);
}

// Waits until the context ends, then throws its failure.
[[noreturn]] void AwaitEnd(const base::Context& ctx) {
  base::Signal never;
  never.Wait(ctx);
  throw base::ContextError(ctx);
}

}  // namespace

Clients::Clients(base::TimeSource* clock)
    : clock_(clock), since_(clock->Steady()), front_since_(since_) {}

bool Clients::Hello(bool background) {
  std::lock_guard lock(mu_);
  if (leaving_) return false;
  ++n_;
  if (background) ++bg_;
  signal();
  return true;
}

void Clients::Bye(bool background) {
  std::lock_guard lock(mu_);
  const base::Instant now = clock_->Steady();
  if (n_ > 0) --n_;
  if (background && bg_ > 0) --bg_;
  if (n_ == 0) since_ = now;
  if (!background && n_ == bg_) front_since_ = now;
  signal();
}

int Clients::Count() {
  std::lock_guard lock(mu_);
  return n_;
}

int Clients::Background() {
  std::lock_guard lock(mu_);
  return bg_;
}

Quiet Clients::State(bool front) {
  std::lock_guard lock(mu_);
  if (front) return Quiet{n_ == bg_, front_since_, changed_};
  return Quiet{n_ == 0, since_, changed_};
}

Quiet Clients::Presence() {
  std::lock_guard lock(mu_);
  return Quiet{n_ != 0, since_, changed_};
}

port::PresenceNow Clients::PresentNow() {
  const Quiet q = Presence();
  // The marks are steady readings: the moment the last one left, as a wall time.
  return {q.Holds, clock_->Now() - (clock_->Steady() - q.Since), q.Changed};
}

void Clients::Rest() {
  std::lock_guard lock(mu_);
  mark(clock_->Steady());
  signal();
}

void Clients::Open() {
  std::lock_guard lock(mu_);
  leaving_ = false;
  mark(clock_->Steady());
  signal();
}

bool Clients::Leave(bool front, base::Duration d) {
  std::lock_guard lock(mu_);
  const bool quiet = front ? n_ == bg_ : n_ == 0;
  const base::Instant since = front ? front_since_ : since_;
  if (!quiet || clock_->Steady() - since < d) return false;
  leaving_ = true;
  return true;
}

void Clients::mark(base::Instant now) {
  if (n_ == 0) since_ = now;
  if (n_ == bg_) front_since_ = now;
}

void Clients::signal() {
  // Every waiter holds the old queue: closing it wakes them all to read the count again.
  changed_->Notify();
  changed_ = std::make_shared<base::Signal>();
}

void WaitForQuiet(const base::Context& ctx, Clients& clients, bool front, base::Duration d) {
  base::TimeSource& clock = clients.clock();
  const base::Context on = OnClock(ctx, clock);
  for (;;) {
    Quiet q = clients.State(front);
    if (q.Holds) {
      const base::Instant until = base::Later(q.Since, d);
      if (clock.Steady() >= until) return;
      q.Changed->WaitUntil(on, until);
    } else {
      q.Changed->Wait(on);
    }
    if (on.Done()) throw base::ContextError(on);
  }
}

bool WaitWhileBusy(const base::Context& ctx, const BusyTest& busy, const ChangeQueue& changes) {
  if (!busy) return false;
  bool waited = false;
  for (;;) {
    // The queue is taken before the test, so a change between the test and the wait still wakes.
    std::shared_ptr<const base::Signal> changed = changes ? changes() : nullptr;
    if (!busy()) return waited;
    if (!changed) AwaitEnd(ctx);
    changed->Wait(ctx);
    if (ctx.Done()) throw base::ContextError(ctx);
    waited = true;
  }
}

void WaitForIdle(const base::Context& ctx, Clients& clients, base::Duration grace,
                 const BusyTest& busy, const ChangeQueue& changes) {
  if (grace <= base::Duration::zero()) AwaitEnd(ctx);
  for (;;) {
    WaitForQuiet(ctx, clients, false, grace);
    if (WaitWhileBusy(ctx, busy, changes)) {
      // A full grace again from the moment the last session stopped being busy.
      clients.Rest();
      continue;
    }
    if (clients.Leave(false, grace)) return;
    // A client came in between: wait for the next quiet.
  }
}

void WaitForIdle(const base::Context& ctx, Clients& clients,
                 const std::function<base::Duration()>& grace, const BusyTest& busy,
                 const ChangeQueue& changes) {
  base::TimeSource& clock = clients.clock();
  const base::Context on = OnClock(ctx, clock);
  for (;;) {
    Quiet q = clients.State(false);
    const base::Duration d = grace();
    if (!q.Holds || d <= base::Duration::zero()) {
      // Somebody is there, or the host stays until it is stopped: the grace is read again when
      // the count next changes.
      q.Changed->Wait(on);
      if (on.Done()) throw base::ContextError(on);
      continue;
    }
    const base::Instant until = base::Later(q.Since, d);
    if (clock.Steady() < until) {
      q.Changed->WaitUntil(on, until);
      if (on.Done()) throw base::ContextError(on);
      continue;
    }
    if (WaitWhileBusy(ctx, busy, changes)) {
      // A full grace again from the moment the last session stopped being busy.
      clients.Rest();
      continue;
    }
    if (clients.Leave(false, d)) return;
  }
}

void WaitToRestart(const base::Context& ctx, Clients& clients, base::Duration restart_idle,
                   const RestartTest& restart) {
  for (;;) {
    WaitForQuiet(ctx, clients, true, restart_idle);
    if (restart && restart() && clients.Leave(true, restart_idle)) return;
    if (!clients.clock().SleepFor(ctx, restart_idle)) throw base::ContextError(ctx);
  }
}

}  // namespace quav::daemon
