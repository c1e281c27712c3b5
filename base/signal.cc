#include "base/signal.h"

#include "base/wait.h"

namespace quav::base {

// The wake is given under the lock: a waiter that sees the signal set may destroy it at once, so
// nothing of it may be touched after the lock is let go.
void Signal::Notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  cv_.notify_all();
  for (Signal* to : watchers_) to->Notify();
}

void Signal::Watch(Signal* to) const {
  std::lock_guard lock(mu_);
  if (notified_) {
    to->Notify();
  } else {
    watchers_.push_back(to);
  }
}

void Signal::Unwatch(Signal* to) const {
  std::lock_guard lock(mu_);
  std::erase(watchers_, to);
}

bool Signal::Notified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

bool Signal::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return base::Wait(cv_, lock, ctx, [&] { return notified_; });
}

bool Signal::WaitUntil(const Context& ctx, Instant deadline) const {
  return Wait(ctx.WithDeadline(deadline));
}

}  // namespace quav::base
