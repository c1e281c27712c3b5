#include "base/clock.h"

#include <chrono>

namespace quav::base {
namespace {

class SystemTime : public TimeSource {
 public:
  Time Now() override { return base::Now(); }

  bool SleepUntil(const Context& ctx, Time at) override {
    std::unique_lock lock(mu_);
    std::stop_token stop = ctx.stop();
    for (;;) {
      Time now = base::Now();
      if (now >= at) return true;
      auto until = Context::Clock::now() + (at - now);
      if (ctx.deadline() && *ctx.deadline() < until) {
        cv_.wait_until(lock, stop, *ctx.deadline(), [] { return false; });
        return false;
      }
      // Woken only by the stop token; the wall clock may have moved while we slept, so look
      // again rather than trust the steady deadline alone.
      cv_.wait_until(lock, stop, until, [] { return false; });
      if (stop.stop_requested()) return false;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

TimeSource& RealTime() {
  static SystemTime* clock = new SystemTime;
  return *clock;
}

FakeTime::FakeTime(Time start) : now_(start) {}

Time FakeTime::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeTime::SleepUntil(const Context& ctx, Time at) {
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.notify_all();
  std::stop_token stop = ctx.stop();
  auto reached = [&] { return now_ >= at; };
  bool ok = ctx.deadline() ? cv_.wait_until(lock, stop, *ctx.deadline(), reached)
                           : cv_.wait(lock, stop, reached);
  --sleepers_;
  return ok;
}

void FakeTime::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

void FakeTime::Set(Time t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

int FakeTime::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

void FakeTime::AwaitSleepers(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

}  // namespace quav::base
