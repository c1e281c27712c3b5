// The time that behaviour depends on, behind one interface so that tests run on a fake clock:
// the current time and sleeping until a time, cut short by the caller's context.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"

namespace quav::base {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Time Now() = 0;
  // True once `at` is reached; false when the context is cancelled or its deadline passes first.
  virtual bool SleepUntil(const Context& ctx, Time at) = 0;
  bool SleepFor(const Context& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }
};

// The system's clock; one for the process.
TimeSource& RealTime();

// A clock that moves only when told to; sleepers wake as it passes their time. The context's
// cancellation (and its real-time deadline) still ends a sleep.
class FakeTime : public TimeSource {
 public:
  explicit FakeTime(Time start);
  Time Now() override;
  bool SleepUntil(const Context& ctx, Time at) override;

  void Advance(Duration d);
  void Set(Time t);
  // How many threads sleep on this clock now, so a test can wait for a sleeper to arrive.
  int Sleepers();
  // Waits (in real time) until at least n threads sleep on this clock.
  void AwaitSleepers(int n);

 private:
  std::mutex mu_;  // guards now_ and sleepers_
  std::condition_variable_any cv_;
  Time now_;
  int sleepers_ = 0;
};

}  // namespace quav::base
