// The time that behaviour depends on, behind one interface so that tests run on a fake clock.
//
// A clock has two readings. Now() is the wall time that stamps and stored times carry; it steps
// when the system time is set. Steady() is what deadlines, timeouts and sleeps are measured on; it
// moves as time passes and never when the system time is set, so a 5 s timeout stays 5 s however
// the wall clock is moved meanwhile. The real clock's steady reading is std::chrono::steady_clock;
// FakeTime models both: Advance moves both readings, Set steps only the wall time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"

namespace quav::base {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Time Now() = 0;
  virtual Instant Steady() = 0;

  // How a wait (base/wait.h) learns that Steady() reached `at`. A clock that moves with real time
  // answers the std::chrono::steady_clock time the wait is to end at. A clock moved by hand
  // answers nothing, and is then asked to Arm.
  virtual std::optional<std::chrono::steady_clock::time_point> RealTimeOf(Instant at) = 0;
  // Has the clock request `wake` once Steady() reaches `at` (at once when it has), until the
  // answer is dropped. Asked only of a clock whose RealTimeOf answers nothing.
  virtual std::shared_ptr<void> Arm(Instant at, std::stop_source wake) = 0;

  // True once d has passed on the steady reading; false when the context is cancelled or its
  // deadline (on its own clock) passes first.
  bool SleepFor(const Context& ctx, Duration d);
  // True once the wall time reads `at`; false as for SleepFor. A wall clock set back meanwhile
  // makes the sleep longer.
  bool SleepUntil(const Context& ctx, Time at);
};

// The system's clock; one for the process.
TimeSource& RealTime();

// A clock that moves only when told to. Waits on its deadlines (sleeps, contexts made On it) end
// as Advance passes them, without any real time passing; the cancellation of a context still ends
// them at once.
class FakeTime : public TimeSource {
 public:
  // Both readings start at `start` (the steady one as the same count since its epoch).
  explicit FakeTime(Time start);
  Time Now() override;
  Instant Steady() override;
  std::optional<std::chrono::steady_clock::time_point> RealTimeOf(Instant at) override;
  std::shared_ptr<void> Arm(Instant at, std::stop_source wake) override;

  // Time passes: both readings move on by d and every deadline reached ends its wait.
  void Advance(Duration d);
  // The system time is set: only the wall time moves; deadlines are not touched.
  void Set(Time t);
  // How many waits on this clock's deadlines are pending now (a sleeper counts once), so that a
  // test can wait for a waiter to arrive before it moves the clock.
  int Sleepers();
  // Waits (in real time) until at least n waits on this clock's deadlines are pending. A test
  // whose code never waits on the clock would wait here for ever: after a minute the program
  // stops, naming the count it waited for, so the fault shows instead of a hung run.
  void AwaitSleepers(int n);
  // Waits (in real time) until a wait is pending whose deadline is `at` on the steady reading, so
  // that a test moves the clock for the one waiter it means and not for another that is armed
  // for a moment. After a minute the program stops, as AwaitSleepers does.
  void AwaitDeadline(Instant at);

 private:
  void Disarm(uint64_t id);

  std::mutex mu_;                      // guards now_, steady_, alarms_ and next_id_
  std::condition_variable_any armed_;  // notified whenever alarms_ grows
  Time now_;
  Instant steady_;
  struct Alarm {
    Instant at;
    std::stop_source wake;
  };
  std::map<uint64_t, Alarm> alarms_;  // the pending ones, by arming order
  uint64_t next_id_ = 0;
};

}  // namespace quav::base
