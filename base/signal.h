// One-shot events. Waits take a Context, so a cancelled caller or a passed deadline (on the
// context's clock) ends them; the wait for "the first of a signal, a deadline and the caller's
// cancellation" is Signal::Wait, never a loop of polls.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace quav::base {

// Fires once; every waiter, present and future, sees it. A waiter that sees it fired may destroy
// it at once: Notify touches nothing after it lets its lock go.
class Signal {
 public:
  void Notify();
  bool Notified() const;

  // True once notified; false when the context is cancelled or its deadline passes first.
  bool Wait(const Context& ctx = {}) const;
  // As Wait, with a deadline of its own as well: a reading of the context's clock.
  bool WaitUntil(const Context& ctx, Instant deadline) const;

  // Until Unwatch(to), `to` is notified as this one is (at once when it has been already), so
  // that one waiter waits for the first of several (AwaitFirst). `to` is notified under this
  // signal's lock: it must watch nothing itself and outlive the watch.
  void Watch(Signal* to) const;
  void Unwatch(Signal* to) const;

 private:
  mutable std::mutex mu_;  // guards notified_ and watchers_
  mutable std::condition_variable_any cv_;
  bool notified_ = false;
  mutable std::vector<Signal*> watchers_;
};

}  // namespace quav::base
