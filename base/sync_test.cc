#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"
#include "base/signal.h"

namespace quav::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, WakesPresentAndLaterWaiters) {
  Signal s;
  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { woken += s.Wait(); });
  s.Notify();
  waiters.clear();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(s.Wait());
  EXPECT_TRUE(s.Notified());
}

TEST(SignalTest, CancelAndDeadlineEndTheWait) {
  Signal s;
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(s.Wait(Context(stop.get_token())));
  EXPECT_FALSE(s.WaitUntil({}, Context::Clock::now() + 10ms));
  EXPECT_FALSE(s.Wait(Context({}, Context::Clock::now() + 10ms)));
  EXPECT_FALSE(s.Notified());
}

TEST(QueueTest, OrderCloseAndDrain) {
  Queue<int> q;
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  q.Close();
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);  // closed and empty: no wait
}

TEST(QueueTest, BoundedPushWaitsForRoom) {
  Queue<int> q(1);
  EXPECT_TRUE(q.Push(1));
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_FALSE(q.Push(2, Context({}, Context::Clock::now() + 10ms)));
  std::jthread consumer([&] {
    std::this_thread::sleep_for(10ms);
    q.Pop();
  });
  EXPECT_TRUE(q.Push(3));
  consumer.join();
  EXPECT_EQ(q.Pop(), 3);
}

TEST(QueueTest, ManyProducersLoseNothing) {
  Queue<int> q;
  constexpr int kEach = 1000;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) q.Push(i);
      });
    }
  }
  q.Close();
  int n = 0;
  while (q.Pop()) ++n;
  EXPECT_EQ(n, 4 * kEach);
}

TEST(QueueTest, PopEndsWithTheContext) {
  Queue<int> q;
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_EQ(q.Pop(Context(stop.get_token())), std::nullopt);
}

TEST(FakeTimeTest, SleepersWakeAsTheClockPasses) {
  FakeTime clock(FromUnixMilli(1'000'000));
  std::atomic<bool> done = false;
  std::jthread sleeper([&] { done = clock.SleepFor({}, 5 * kSecond); });
  clock.AwaitSleepers(1);
  clock.Advance(4 * kSecond);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(done);
  clock.Advance(kSecond);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(UnixMilli(clock.Now()), 1'005'000);
}

TEST(FakeTimeTest, CancelEndsASleep) {
  FakeTime clock(FromUnixMilli(0));
  std::stop_source stop;
  std::jthread sleeper([&] { EXPECT_FALSE(clock.SleepFor(Context(stop.get_token()), kHour)); });
  clock.AwaitSleepers(1);
  stop.request_stop();
}

TEST(RealTimeTest, SleepsAndIsCancelled) {
  TimeSource& t = RealTime();
  Time before = t.Now();
  EXPECT_TRUE(t.SleepFor({}, 5 * kMillisecond));
  EXPECT_GE(t.Now() - before, 5 * kMillisecond);
  EXPECT_FALSE(t.SleepFor(Context({}, Context::Clock::now() + 5ms), kHour));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(t.SleepFor(Context(stop.get_token()), kHour));
}

}  // namespace
}  // namespace quav::base
