// What a caller's cancellation and deadline look like to the work it asks for: a stop token and
// an optional deadline, passed by value down a call chain.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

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

}  // namespace quav::base
