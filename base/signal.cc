#include "base/signal.h"

namespace quav::base {

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Signal::Notified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

bool Signal::Wait(const Context& ctx) const {
  return WaitUntil(ctx, Context::Clock::time_point::max());
}

bool Signal::WaitUntil(const Context& ctx, Context::Clock::time_point deadline) const {
  if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.stop();
  if (deadline == Context::Clock::time_point::max()) {
    cv_.wait(lock, stop, [&] { return notified_; });
  } else {
    cv_.wait_until(lock, stop, deadline, [&] { return notified_; });
  }
  return notified_;
}

}  // namespace quav::base
