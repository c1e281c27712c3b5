// The one wait for "a condition, the caller's cancellation and a deadline": on a condition
// variable, until the predicate holds, or on a descriptor, until it is ready; either also ends
// when the context is cancelled or its deadline passes on its clock. A deadline on the real clock
// ends the wait through std::chrono::steady_clock; one on a fake clock is armed with that clock,
// which stops the wait when it is advanced past it, so tests need neither real time nor polling.
// condition_variable_any's stop-token wait loses no wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/context.h"

namespace quav::base {

namespace wait_internal {

// A deadline on a clock.
struct Bound {
  TimeSource* clock;
  Instant at;
};

// The wait itself, ending also at every bound (at most two, each on its own clock).
template <typename Lock, typename Pred>
bool WaitBounded(std::condition_variable_any& cv, Lock& lock, const std::stop_token& stop,
                 std::initializer_list<Bound> bounds, Pred& pred) {
  std::optional<std::chrono::steady_clock::time_point> until;
  Bound by_hand[2]{};
  size_t n = 0;
  for (const Bound& b : bounds) {
    if (auto real = b.clock->RealTimeOf(b.at)) {
      if (!until || *real < *until) until = real;
    } else if (n > 0 && by_hand[0].clock == b.clock) {
      if (b.at < by_hand[0].at) by_hand[0].at = b.at;  // one alarm a clock
    } else if (n < 2) {
      by_hand[n++] = b;
    }
  }
  if (n == 0) {
    if (until) return cv.wait_until(lock, stop, *until, pred);
    return cv.wait(lock, stop, pred);
  }
  // Nothing is armed for a wait that need not wait, so a fake clock counts only real waiters.
  if (pred()) return true;
  // The caller's stop and every armed deadline request one source, and the wait watches that.
  std::stop_source wake;
  struct Relay {
    std::stop_source* to;
    void operator()() const { to->request_stop(); }
  };
  std::stop_callback<Relay> relay(stop, Relay{&wake});
  std::shared_ptr<void> alarms[2];
  for (size_t i = 0; i < n; ++i) alarms[i] = by_hand[i].clock->Arm(by_hand[i].at, wake);
  if (until) return cv.wait_until(lock, wake.get_token(), *until, pred);
  return cv.wait(lock, wake.get_token(), pred);
}

}  // namespace wait_internal

// Waits on cv, with lock held (as for condition_variable_any::wait), until pred() holds, the
// context is cancelled or its deadline passes; answers pred() at the end.
template <typename Lock, typename Pred>
bool Wait(std::condition_variable_any& cv, Lock& lock, const Context& ctx, Pred pred) {
  if (!ctx.deadline()) return cv.wait(lock, ctx.stop(), pred);
  return wait_internal::WaitBounded(cv, lock, ctx.stop(), {{&ctx.clock(), *ctx.deadline()}}, pred);
}

// As Wait, ending also at `deadline`, a reading of the context's clock.
template <typename Lock, typename Pred>
bool WaitUntil(std::condition_variable_any& cv, Lock& lock, const Context& ctx, Instant deadline,
               Pred pred) {
  return Wait(cv, lock, ctx.WithDeadline(deadline), std::move(pred));
}

// Waits until the descriptor is ready for `events` (poll's: POLLIN, POLLOUT), or has failed or
// hung up, until the context is cancelled or until its deadline passes on its clock. Answers 0
// when it is ready, ECANCELED once the context is cancelled, ETIMEDOUT once the deadline has
// passed (ready or not), or the errno of a poll that failed. A context that can be cancelled, or
// whose deadline is on a clock moved by hand, wakes the poll through an eventfd of the wait's
// own; any other context costs the poll alone.
int AwaitFd(int fd, short events, const Context& ctx);

}  // namespace quav::base
