/*
 * Contexts are values: the methods that change one work on a copy, so a callee can tighten its
 * limits without touching its caller's.
 */
#include "base/context.h"

#include "base/clock.h"

namespace quav::base {

Instant Later(Instant t, Duration d) {
  const Instant::duration since = t.time_since_epoch();
  // Compared by subtraction because t + d could itself overflow: with since 3 below the maximum
  // and d of 5, the answer is the maximum.
  if (d > Duration::zero() && since > Instant::duration::max() - d) return Instant::max();
  if (d < Duration::zero() && since < Instant::duration::min() - d) return Instant::min();
  return t + d;
}

TimeSource& Context::clock() const { return clock_ != nullptr ? *clock_ : RealTime(); }

// Needs a deadline; Done checks for one first.
bool Context::Passed() const { return clock().Steady() >= *deadline_; }

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  Instant now = clock().Steady();
  if (now >= *deadline_) return Duration::zero();
  return std::chrono::duration_cast<Duration>(*deadline_ - now);
}

Context Context::WithDeadline(Instant deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(Duration d) const { return WithDeadline(Later(clock().Steady(), d)); }

Context Context::WithStop(std::stop_token stop) const {
  Context c = *this;
  c.stop_ = std::move(stop);
  return c;
}

Context Context::On(TimeSource& clock) const {
  Context c(stop_);
  c.clock_ = &clock;
  // With 3 s left on the old clock, the new deadline is the new clock's reading plus 3 s.
  if (std::optional<Duration> left = Remaining()) c.deadline_ = Later(clock.Steady(), *left);
  return c;
}

}  // namespace quav::base

namespace quav::base {

// The source is declared first, so it exists when the callback is registered. If the parent has
// already stopped, the callback runs right there and the scope starts out cancelled.
CancelScope::CancelScope(const Context& parent)
    : link_(parent.stop(), Relay{&source_}), ctx_(parent.WithStop(source_.get_token())) {}

}  // namespace quav::base
