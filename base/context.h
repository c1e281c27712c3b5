// What a caller's cancellation and deadline look like to the work it asks for: a stop token and
// an optional deadline, passed by value down a call chain.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace quav::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  Context() = default;
  explicit Context(std::stop_token stop, std::optional<Clock::time_point> deadline = {})
      : stop_(std::move(stop)), deadline_(deadline) {}

  const std::stop_token& stop() const { return stop_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  bool Cancelled() const { return stop_.stop_requested(); }
  // Cancelled, or past the deadline at `now`.
  bool Done(Clock::time_point now = Clock::now()) const {
    return Cancelled() || (deadline_ && now >= *deadline_);
  }

  // The same stop token with the earlier of the two deadlines.
  Context WithDeadline(Clock::time_point deadline) const {
    return Context(stop_, deadline_ && *deadline_ < deadline ? *deadline_ : deadline);
  }

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

// What a context that ended reads as, when a failure must say why the work gave up.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
// ErrCanceled when the context was cancelled, else ErrDeadlineExceeded.
inline Error ContextError(const Context& ctx) {
  return Error(ctx.Cancelled() ? ErrCanceled : ErrDeadlineExceeded);
}

}  // namespace quav::base
