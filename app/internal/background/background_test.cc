/*
 * Runs work that holds until cancelled, and work that returns by itself, to show which calls
 * cancel the context and that the waiting calls return after the work has. HeldWork marks the two
 * moments: began lets a test act once the work is under way, returned proves that it left.
 */
#include "app/internal/background/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/signal.h"

namespace quav::background {
namespace {

// Work that says it began, then holds until its context is cancelled and says it returned.
struct HeldWork {
  base::Signal began;
  std::atomic<bool> returned{false};
  void operator()(const base::Context& ctx) {
    began.Notify();
    base::Signal never;
    // Nobody notifies this signal, so the cancelled context is what ends the wait.
    never.Wait(ctx);
    returned = true;
  }
};

TEST(BackgroundTask, CloseCancelsTheWorkAndWaitsForItOnce) {
  HeldWork w;
  Task t;
  t.Start([&](const base::Context& ctx) { w(ctx); });
  ASSERT_TRUE(w.began.Wait());
  EXPECT_TRUE(t.Running());
  EXPECT_FALSE(t.context().Done());
  t.Close();
  EXPECT_TRUE(w.returned);
  EXPECT_FALSE(t.Running());
  EXPECT_TRUE(t.context().Done());
  t.Close();
}

TEST(BackgroundTask, WaitLeavesTheContextAsItIs) {
  Task t;
  // A plain bool is enough: the join inside Wait orders the thread's write before the read below.
  bool ran = false;
  t.Start([&](const base::Context&) { ran = true; });
  t.Wait();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(t.Running());
  EXPECT_FALSE(t.context().Done());
  t.Close();
  EXPECT_TRUE(t.context().Done());
}

TEST(BackgroundTask, DroppedItClosesAndNeverStartedItClosesAtOnce) {
  HeldWork w;
  std::optional<Task> t(std::in_place);
  t->Start([&](const base::Context& ctx) { w(ctx); });
  ASSERT_TRUE(w.began.Wait());
  t.reset();
  EXPECT_TRUE(w.returned);

  Task idle;
  EXPECT_FALSE(idle.Running());
  idle.Close();
}

}  // namespace
}  // namespace quav::background
