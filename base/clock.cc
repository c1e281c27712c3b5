/*
 * Provides the process's real clock, a fake one moved by hand, and sleeps that work on either. On
 * the fake clock the waits meet in one map of alarms: Arm adds to it, Advance and Disarm take from
 * it, and the Await methods watch it grow. A test therefore awaits the waiter first and advances
 * the clock afterwards; a wait that arrives later measures from the new reading.
 */
#include "base/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/wait.h"

namespace quav::base {
namespace {

class SystemTime : public TimeSource {
 public:
  Time Now() override { return base::Now(); }
  Instant Steady() override { return std::chrono::steady_clock::now(); }
  std::optional<std::chrono::steady_clock::time_point> RealTimeOf(Instant at) override {
    return at;
  }
  // Not asked for, since RealTimeOf always answers here.
  std::shared_ptr<void> Arm(Instant, std::stop_source) override { return nullptr; }
};

}  // namespace

bool TimeSource::SleepFor(const Context& ctx, Duration d) {
  // Nobody notifies this variable: only the stop and the two deadlines end the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Fixed once, so that waking early does not lengthen the sleep.
  const Instant until = Later(Steady(), d);
  auto never = [] { return false; };
  // The context may be on another clock than this one, so each deadline is handed over with the
  // clock it is read on.
  if (ctx.deadline()) {
    wait_internal::WaitBounded(cv, lock, ctx.stop(),
                               {{this, until}, {&ctx.clock(), *ctx.deadline()}}, never);
  } else {
    wait_internal::WaitBounded(cv, lock, ctx.stop(), {{this, until}}, never);
  }
  // Decided by the clock, not by what ended the wait: if the context's deadline came first,
  // Steady() is still short of until and the answer is false.
  return !ctx.Cancelled() && Steady() >= until;
}

bool TimeSource::SleepUntil(const Context& ctx, Time at) {
  // Measured on the steady reading, then looked at again: the wall clock may have been set
  // meanwhile.
  for (;;) {
    Duration left = at - Now();
    // Looked at before the context, so a time already reached answers true even when the context
    // is cancelled.
    if (left <= Duration::zero()) return true;
    if (!SleepFor(ctx, left)) return false;
  }
}

TimeSource& RealTime() {
  // Never deleted, so destructors that run at exit can still use it.
  static SystemTime* clock = new SystemTime;
  return *clock;
}

FakeTime::FakeTime(Time start) : now_(start), steady_(start.time_since_epoch()) {}

Time FakeTime::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

Instant FakeTime::Steady() {
  std::lock_guard lock(mu_);
  return steady_;
}

std::optional<std::chrono::steady_clock::time_point> FakeTime::RealTimeOf(Instant) {
  return std::nullopt;
}

std::shared_ptr<void> FakeTime::Arm(Instant at, std::stop_source wake) {
  std::unique_lock lock(mu_);
  if (!(steady_ < at)) {
    // Due already: woken at once, outside the lock, as what the wake runs may read the clock.
    lock.unlock();
    wake.request_stop();
    return nullptr;
  }
  const uint64_t id = ++next_id_;
  alarms_.emplace(id, Alarm{at, std::move(wake)});
  lock.unlock();
  armed_.notify_all();
  // The pointer is null and only the deleter counts: shared_ptr runs it even for null once the
  // last copy goes. It holds this, so the clock must outlive the handle.
  return std::shared_ptr<void>(nullptr, [this, id](void*) { Disarm(id); });
}

// Advance may have taken the alarm already; ids are not reused, so the erase then does nothing.
void FakeTime::Disarm(uint64_t id) {
  std::lock_guard lock(mu_);
  alarms_.erase(id);
}

void FakeTime::Advance(Duration d) {
  // Stop sources share their state, so one moved here still reaches its waiter after the alarm is
  // erased.
  std::vector<std::stop_source> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    steady_ = Later(steady_, d);
    for (auto it = alarms_.begin(); it != alarms_.end();) {
      if (it->second.at <= steady_) {
        due.push_back(std::move(it->second.wake));
        it = alarms_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: a request runs the waiters' callbacks, and a woken waiter disarms.
  for (std::stop_source& s : due) s.request_stop();
}

void FakeTime::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

int FakeTime::Sleepers() {
  std::lock_guard lock(mu_);
  return static_cast<int>(alarms_.size());
}

void FakeTime::AwaitSleepers(int n) {
  std::unique_lock lock(mu_);
  if (!armed_.wait_for(lock, std::chrono::minutes(1),
                       [&] { return static_cast<int>(alarms_.size()) >= n; })) {
    Fatal(fmt::format("FakeTime: {} waits on the clock awaited for a minute, {} pending", n,
                      alarms_.size()));
  }
}

void FakeTime::AwaitDeadline(Instant at) {
  std::unique_lock lock(mu_);
  const auto armed = [&] {
    // Only an exact match counts; an alarm due earlier or later does not end the wait.
    return std::any_of(alarms_.begin(), alarms_.end(),
                       [&](const auto& a) { return a.second.at == at; });
  };
  if (!armed_.wait_for(lock, std::chrono::minutes(1), armed)) {
    const Duration short_of = std::chrono::duration_cast<Duration>(at - steady_);
    Fatal(fmt::format("FakeTime: no wait with its deadline {} on awaited for a minute, {} pending",
                      FormatDuration(short_of), alarms_.size()));
  }
}

}  // namespace quav::base
