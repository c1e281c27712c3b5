// What a caller's cancellation and deadline look like to the work it asks for: a stop token, the
// clock the deadline is measured on and an optional deadline, passed by value down a call chain.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace quav::base {

class TimeSource;

// A reading of a clock's steady time, the scale every deadline is measured on (see
// TimeSource::Steady). For the real clock it is std::chrono::steady_clock's own reading, which the
// system time being set does not move; a fake clock keeps readings of its own in the same type,
// so an Instant means something only together with its clock.
using Instant = std::chrono::steady_clock::time_point;

// `t` moved on by `d`, held at the ends of the range rather than wrapped around.
Instant Later(Instant t, Duration d);

// A context keeps a pointer to its clock: the clock must outlive every context made on it.
class Context {
 public:
  // Never cancelled, no deadline, on the real clock.
  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  const std::stop_token& stop() const { return stop_; }
  // The clock the deadline is measured on; RealTime() unless the context was moved with On.
  TimeSource& clock() const;
  // A reading of clock()'s steady time.
  const std::optional<Instant>& deadline() const { return deadline_; }

  bool Cancelled() const { return stop_.stop_requested(); }
  // Cancelled, or the clock has reached the deadline.
  bool Done() const { return Cancelled() || (deadline_ && Passed()); }
  // How long until the deadline, zero once it passed; nothing without a deadline.
  std::optional<Duration> Remaining() const;

  // The earlier of this context's deadline and `deadline` (a reading of clock()).
  Context WithDeadline(Instant deadline) const;
  // The earlier of this context's deadline and `d` from now on clock().
  Context WithTimeout(Duration d) const;
  // The same clock and deadline with another stop token.
  Context WithStop(std::stop_token stop) const;
  // The same stop token, measured on `clock`: a deadline is carried over as the time it has left.
  Context On(TimeSource& clock) const;

 private:
  bool Passed() const;

  std::stop_token stop_;
  TimeSource* clock_ = nullptr;  // nullptr stands for RealTime()
  std::optional<Instant> deadline_;
};

// What a context that ended reads as, when a failure must say why the work gave up.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
// ErrCanceled when the context was cancelled, else ErrDeadlineExceeded.
inline Error ContextError(const Context& ctx) {
  return Error(ctx.Cancelled() ? ErrCanceled : ErrDeadlineExceeded);
}

// A context of its own below a parent: it ends when the parent does or when Cancel is called,
// with the parent's clock and deadline. Neither copied nor moved: the parent's stop token calls
// back into it.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent);
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  const Context& context() const { return ctx_; }
  void Cancel() { source_.request_stop(); }

 private:
  struct Relay {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Relay> link_;
  Context ctx_;
};

}  // namespace quav::base
