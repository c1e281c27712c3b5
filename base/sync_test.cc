#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <latch>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/first_signal.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/wait.h"

namespace quav::base {
namespace {

using namespace std::chrono_literals;

const Time kStart = FromUnixMilli(1'000'000);

TEST(ContextTest, DeadlinesAreMeasuredOnTheContextsClock) {
  FakeTime clock(kStart);
  Context never;
  EXPECT_FALSE(never.Done());
  EXPECT_FALSE(never.deadline().has_value());
  EXPECT_FALSE(never.Remaining().has_value());
  EXPECT_EQ(&never.clock(), &RealTime());

  std::stop_source source;
  const Context c = Context(source.get_token()).On(clock).WithTimeout(10 * kSecond);
  EXPECT_EQ(&c.clock(), &clock);
  EXPECT_EQ(*c.deadline(), clock.Steady() + 10s);
  EXPECT_EQ(c.Remaining(), 10 * kSecond);
  clock.Advance(4 * kSecond);
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(c.Remaining(), 6 * kSecond);

  // A later deadline never extends an earlier one.
  EXPECT_EQ(c.WithTimeout(20 * kSecond).deadline(), c.deadline());
  EXPECT_EQ(c.WithDeadline(clock.Steady() + 1h).deadline(), c.deadline());
  const Context sooner = c.WithTimeout(kSecond);
  EXPECT_EQ(sooner.Remaining(), kSecond);
  EXPECT_TRUE(never.On(clock).WithDeadline(clock.Steady()).Done());

  // Another clock takes over what is left.
  FakeTime other(FromUnixMilli(5));
  const Context moved = c.On(other);
  EXPECT_EQ(&moved.clock(), &other);
  EXPECT_EQ(moved.Remaining(), 6 * kSecond);
  clock.Advance(kSecond);
  EXPECT_TRUE(sooner.Done());
  EXPECT_FALSE(moved.Done());  // its own clock has not moved
  EXPECT_EQ(never.On(other).deadline(), std::nullopt);

  clock.Advance(5 * kSecond);
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(c.Remaining(), Duration::zero());
  EXPECT_FALSE(Context().Cancelled());

  // Derived contexts share the stop token; WithStop keeps the clock and the deadline.
  std::stop_source mine;
  const Context swapped = moved.WithStop(mine.get_token());
  EXPECT_EQ(&swapped.clock(), &other);
  EXPECT_EQ(swapped.deadline(), moved.deadline());
  source.request_stop();
  EXPECT_TRUE(sooner.Cancelled());
  EXPECT_TRUE(moved.Done());
  EXPECT_FALSE(swapped.Done());
  mine.request_stop();
  EXPECT_TRUE(swapped.Cancelled());

  // Timeouts beyond the range stay at its end rather than wrap into the past.
  EXPECT_FALSE(Context().WithTimeout(Duration::max()).Done());
  EXPECT_EQ(Later(Instant::max() - 1ns, kHour), Instant::max());
  EXPECT_EQ(Later(Instant::min() + 1ns, -kHour), Instant::min());
}

// The system time set back an hour must not turn a 5 s timeout into an hour.
TEST(ContextTest, SettingTheWallClockMovesNoDeadline) {
  FakeTime clock(kStart);
  const Context five = Context().On(clock).WithTimeout(5 * kSecond);
  std::atomic<bool> slept = false;
  std::jthread sleeper([&] { slept = clock.SleepFor({}, 5 * kSecond); });
  std::atomic<bool> until_wall = false;
  std::jthread wall_sleeper([&] { until_wall = clock.SleepUntil({}, kStart + 5 * kSecond); });
  clock.AwaitSleepers(2);

  clock.Set(kStart - kHour);
  EXPECT_EQ(clock.Now(), kStart - kHour);
  clock.Advance(5 * kSecond);
  EXPECT_TRUE(five.Done());
  sleeper.join();
  EXPECT_TRUE(slept);
  // A sleep until a wall time does wait for the wall clock to read it.
  clock.AwaitSleepers(1);
  EXPECT_FALSE(until_wall);
  clock.Advance(kHour);
  wall_sleeper.join();
  EXPECT_TRUE(until_wall);
}

// A test that means one waiter waits for its deadline, whatever else is armed first.
TEST(FakeTimeTest, AwaitDeadlineWaitsForThatDeadlineAlone) {
  FakeTime clock(kStart);
  std::stop_source stop;
  const Context life = Context(stop.get_token());
  std::jthread near([&] { clock.SleepFor(life, kSecond); });
  clock.AwaitSleepers(1);
  std::atomic<bool> slept = false;
  std::jthread far([&] { slept = clock.SleepFor(life, 5 * kSecond); });
  clock.AwaitDeadline(Later(clock.Steady(), 5 * kSecond));
  EXPECT_EQ(clock.Sleepers(), 2);
  clock.Advance(5 * kSecond);
  far.join();
  EXPECT_TRUE(slept);
  stop.request_stop();
}

TEST(CancelScopeTest, EndsWithItsParentOrByItselfAlone) {
  FakeTime clock(kStart);
  std::stop_source parent_stop;
  const Context parent = Context(parent_stop.get_token()).On(clock).WithTimeout(kSecond);

  CancelScope own(parent);
  EXPECT_FALSE(own.context().Done());
  EXPECT_EQ(own.context().deadline(), parent.deadline()) << "the parent's deadline holds";
  own.Cancel();
  EXPECT_TRUE(own.context().Cancelled());
  EXPECT_FALSE(parent.Cancelled()) << "a child's end is not its parent's";

  CancelScope child(parent);
  Signal woke;
  std::thread waiter([&] {
    Signal never;
    never.Wait(child.context());
    woke.Notify();
  });
  parent_stop.request_stop();
  EXPECT_TRUE(woke.Wait());
  waiter.join();
  EXPECT_TRUE(child.context().Cancelled());

  CancelScope late(parent);
  EXPECT_TRUE(late.context().Cancelled()) << "made below an ended parent, it starts ended";
}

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
  // Notified wins over a context that already ended.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(s.Wait(Context(stopped.get_token())));
}

// The first of several signals ends the wait, whichever it is; one notified already ends it at
// once; the context's deadline or cancel ends it too. None is watched once it has returned: the
// notices after it reach nothing (a watch left behind would notify the wait's signal after its
// end, which the sanitizer build reports).
TEST(AwaitFirstTest, EndsOnAnyOfTheSignalsOrTheContext) {
  FakeTime clock(kStart);
  for (size_t fire = 0; fire < 3; ++fire) {
    std::vector<std::shared_ptr<Signal>> own;
    for (int i = 0; i < 3; ++i) own.push_back(std::make_shared<Signal>());
    const std::vector<std::shared_ptr<const Signal>> signals = {own[0], nullptr, own[1], own[2]};
    std::atomic<bool> done = false;
    std::jthread waiter([&] {
      AwaitFirst(Context().On(clock).WithTimeout(kHour), signals);
      done = true;
    });
    clock.AwaitSleepers(1);
    EXPECT_FALSE(done) << fire;
    own[fire]->Notify();
    waiter.join();
    EXPECT_TRUE(done) << fire;
    for (auto& s : own) s->Notify();
  }
  {
    auto quiet = std::make_shared<Signal>(), fired = std::make_shared<Signal>();
    fired->Notify();
    AwaitFirst(Context(), {quiet, fired});  // a wait without an end would hang here
    quiet->Notify();
  }
  {
    auto s = std::make_shared<Signal>();
    std::jthread waiter([&] { AwaitFirst(Context().On(clock).WithTimeout(kSecond), {s}); });
    clock.AwaitSleepers(1);
    clock.Advance(kSecond);
    waiter.join();
    s->Notify();
  }
  {
    // No signal at all: the context alone, here its cancel.
    std::stop_source stop;
    std::jthread waiter(
        [&] { AwaitFirst(Context(stop.get_token()).On(clock).WithTimeout(kHour), {nullptr}); });
    clock.AwaitSleepers(1);
    stop.request_stop();
    waiter.join();
  }
}

// Every way a wait can end, on the helper and on the types built on it.
TEST(WaitTest, EndsOnTheConditionTheCancelOrTheDeadline) {
  struct Waiter {
    const char* name;
    std::function<bool(const Context&)> wait;  // true when the awaited thing came
    std::function<void()> satisfy;
  };
  struct Shared {
    std::mutex mu;  // guards ready
    std::condition_variable_any cv;
    bool ready = false;
    Signal signal;
    Queue<int> empty;
    Queue<int> full{1};
  };
  Shared sh;
  ASSERT_TRUE(sh.full.Push(0));
  auto helper = [&sh](const Context& ctx) {
    std::unique_lock lock(sh.mu);
    return Wait(sh.cv, lock, ctx, [&] { return sh.ready; });
  };
  const std::vector<Waiter> waiters = {
      {"Wait", helper,
       [&] {
         {
           std::lock_guard lock(sh.mu);
           sh.ready = true;
         }
         sh.cv.notify_all();
       }},
      {"Signal::Wait", [&](const Context& ctx) { return sh.signal.Wait(ctx); },
       [&] { sh.signal.Notify(); }},
      {"Queue::Pop", [&](const Context& ctx) { return sh.empty.Pop(ctx).has_value(); },
       [&] { sh.empty.Push(1); }},
      {"Queue::Push", [&](const Context& ctx) { return sh.full.Push(2, ctx); },
       [&] { sh.full.Pop(); }},
  };
  for (const Waiter& w : waiters) {
    SCOPED_TRACE(w.name);
    {
      // A deadline that has passed: over at once, nothing armed.
      FakeTime clock(kStart);
      EXPECT_FALSE(w.wait(Context().On(clock).WithTimeout(Duration::zero())));
      EXPECT_FALSE(w.wait(Context().On(clock).WithTimeout(-kSecond)));
      EXPECT_EQ(clock.Sleepers(), 0);
    }
    {
      // The deadline, on a fake clock: only Advance ends the wait.
      FakeTime clock(kStart);
      std::atomic<int> got = -1;
      std::jthread t([&] { got = w.wait(Context().On(clock).WithTimeout(10 * kSecond)); });
      clock.AwaitSleepers(1);
      clock.Advance(10 * kSecond - 1ns);
      EXPECT_EQ(clock.Sleepers(), 1);
      EXPECT_EQ(got, -1);
      clock.Advance(1ns);
      t.join();
      EXPECT_EQ(got, 0);
      EXPECT_EQ(clock.Sleepers(), 0);
    }
    {
      // The cancel, with a deadline pending on the fake clock.
      FakeTime clock(kStart);
      std::stop_source stop;
      std::atomic<int> got = -1;
      std::jthread t([&] { got = w.wait(Context(stop.get_token()).On(clock).WithTimeout(kHour)); });
      clock.AwaitSleepers(1);
      stop.request_stop();
      t.join();
      EXPECT_EQ(got, 0);
      EXPECT_EQ(clock.Sleepers(), 0);  // disarmed on the way out
    }
    {
      // The awaited thing itself, while the deadline is armed.
      FakeTime clock(kStart);
      std::atomic<int> got = -1;
      std::jthread t([&] { got = w.wait(Context().On(clock).WithTimeout(kHour)); });
      clock.AwaitSleepers(1);
      w.satisfy();
      t.join();
      EXPECT_EQ(got, 1);
    }
    // ... unless the awaited thing is already there.
    FakeTime clock(kStart);
    const Context passed = Context().On(clock).WithTimeout(Duration::zero());
    w.satisfy();
    EXPECT_TRUE(w.wait(passed));
    EXPECT_EQ(clock.Sleepers(), 0);
  }
}

TEST(WaitTest, ExtraDeadlineOfItsOwn) {
  FakeTime clock(kStart);
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<int> got = -1;
  std::jthread t([&] {
    std::unique_lock lock(mu);
    got = WaitUntil(cv, lock, Context().On(clock).WithTimeout(kHour), clock.Steady() + 3 * kSecond,
                    [] { return false; });
  });
  clock.AwaitSleepers(1);
  clock.Advance(3 * kSecond);
  t.join();
  EXPECT_EQ(got, 0);
  // The context's own deadline still wins when it is the earlier.
  std::unique_lock lock(mu);
  EXPECT_FALSE(WaitUntil(cv, lock, Context().On(clock).WithTimeout(Duration::zero()),
                         Later(clock.Steady(), kHour), [] { return false; }));
}

// Many waiters with deadlines of their own wake one by one, in deadline order, as the clock moves.
TEST(WaitTest, ManyFakeDeadlinesWakeInOrder) {
  FakeTime clock(kStart);
  constexpr int kWaiters = 32;
  std::mutex mu;  // guards woken
  std::condition_variable_any cv;
  std::vector<int> woken;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        const Context ctx = Context().On(clock).WithTimeout((i + 1) * kSecond);
        std::unique_lock lock(mu);
        Wait(cv, lock, ctx, [] { return false; });
        woken.push_back(i);
        cv.notify_all();
      });
    }
    clock.AwaitSleepers(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
      clock.Advance(kSecond);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return static_cast<int>(woken.size()) == i + 1; });
    }
  }
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(woken[i], i);
}

// A connected pair of the test's own: the waits watch `a`, while `b` feeds it or hangs up.
struct FdPair {
  Fd a, b;
  FdPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a.Reset(sv[0]);
    b.Reset(sv[1]);
  }
};

// A wait on a descriptor that is not ready ends on what happens while it waits: the descriptor
// becomes ready or hangs up, the context is cancelled, or its deadline passes on its fake clock.
// It waits in the poll meanwhile, the deadline armed, and disarms on the way out.
TEST(AwaitFdTest, EndsOnReadinessTheCancelOrTheDeadline) {
  struct Case {
    const char* name;
    bool stoppable;
    std::function<void(FdPair&, FakeTime&, std::stop_source&)> happen;
    int want;
  };
  const Case cases[] = {
      {"ready", false,
       [](FdPair& fds, FakeTime&, std::stop_source&) {
         EXPECT_EQ(::write(fds.b.get(), "x", 1), 1);
       },
       0},
      {"hung up", false, [](FdPair& fds, FakeTime&, std::stop_source&) { fds.b.Reset(); }, 0},
      {"cancelled", true, [](FdPair&, FakeTime&, std::stop_source& stop) { stop.request_stop(); },
       ECANCELED},
      {"deadline", false,
       [](FdPair&, FakeTime& clock, std::stop_source&) {
         clock.Advance(kHour - 1ns);
         EXPECT_EQ(clock.Sleepers(), 1);  // still waiting
         clock.Advance(1ns);
       },
       ETIMEDOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FdPair fds;
    FakeTime clock(kStart);
    std::stop_source stop;
    const Context base = c.stoppable ? Context(stop.get_token()) : Context();
    const Context ctx = base.On(clock).WithTimeout(kHour);
    std::atomic<int> got = -1;
    std::jthread t([&] { got = AwaitFd(fds.a.get(), POLLIN, ctx); });
    clock.AwaitSleepers(1);
    EXPECT_EQ(got, -1);
    c.happen(fds, clock, stop);
    t.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(clock.Sleepers(), 0);
  }
}

TEST(AwaitFdTest, AtOnceAndOnTheRealClock) {
  FdPair fds;
  FakeTime clock(kStart);
  // Ready for writing, so over at once; no deadline is armed for it.
  EXPECT_EQ(AwaitFd(fds.a.get(), POLLOUT, Context()), 0);
  EXPECT_EQ(AwaitFd(fds.a.get(), POLLOUT, Context().On(clock).WithTimeout(kHour)), 0);
  EXPECT_EQ(clock.Sleepers(), 0);
  // A context already over ends the wait, also on a descriptor that is ready.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(AwaitFd(fds.a.get(), POLLOUT, Context(stopped.get_token())), ECANCELED);
  EXPECT_EQ(AwaitFd(fds.a.get(), POLLOUT, Context().On(clock).WithTimeout(Duration::zero())),
            ETIMEDOUT);
  EXPECT_EQ(clock.Sleepers(), 0);
  // A deadline on the real clock, with and without a stop token beside it.
  std::stop_source never;
  for (const Context& base : {Context(), Context(never.get_token())}) {
    const Instant start = RealTime().Steady();
    EXPECT_EQ(AwaitFd(fds.a.get(), POLLIN, base.WithTimeout(5 * kMillisecond)), ETIMEDOUT);
    EXPECT_GE(RealTime().Steady() - start, 5ms);
  }
}

// Stop and Close end the tasks that wait for their stop and join them before they return, those
// a task starts on its way out too; after Stop tasks start again, after Close never.
TEST(TasksTest, StopAndCloseJoinEveryTaskThenOnlyCloseRefuses) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "Stop");
    Tasks tasks;
    std::atomic<int> ended = 0;
    std::atomic<bool> late_ran = false;
    Signal running[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(tasks.Start([&, i](std::stop_token stop) {
        running[i].Notify();
        Signal never;
        never.Wait(Context(stop));  // until asked to stop
        if (i == 0) {
          tasks.Start([&](std::stop_token late_stop) {
            Signal never_either;
            never_either.Wait(Context(late_stop));  // ends only when it too is asked to stop
            late_ran = true;
          });
        }
        ++ended;
      }));
    }
    for (Signal& r : running) ASSERT_TRUE(r.Wait(Context().WithTimeout(20 * kSecond)));
    close ? tasks.Close() : tasks.Stop();
    EXPECT_EQ(ended, 3);
    EXPECT_TRUE(late_ran);  // stopped and joined, not left waiting
    Signal after;
    EXPECT_EQ(tasks.Start([&](std::stop_token) { after.Notify(); }), !close);
    tasks.Stop();
    EXPECT_EQ(after.Notified(), !close);
  }
}

// Tasks one after another, on threads that wait for the next task, each with a stop of its own;
// a Stop between them ends the waiting threads, and later tasks still run.
TEST(TasksTest, TasksOneAfterAnotherEachGetAStopOfTheirOwn) {
  Tasks tasks;
  std::atomic<int> ran = 0, stopped = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      Signal done;
      ASSERT_TRUE(tasks.Start([&](std::stop_token stop) {
        if (stop.stop_requested()) ++stopped;
        ++ran;
        done.Notify();
      }));
      ASSERT_TRUE(done.Wait(Context().WithTimeout(20 * kSecond)));
    }
    tasks.Stop();
  }
  EXPECT_EQ(ran, 40);
  EXPECT_EQ(stopped, 0);
}

// A thread whose task has ended runs the next task given within Tasks::kKeepFor, on the clock the
// tasks were given, and ends once that has passed with none: the next task gets a thread anew.
// Notifies its signal as the thread that made it ends.
struct ThreadEnd {
  Signal* ended = nullptr;
  ~ThreadEnd() {
    if (ended != nullptr) ended->Notify();
  }
};

TEST(TasksTest, AThreadWaitsForTheNextTaskAWhileThenEnds) {
  FakeTime clock(kStart);
  Signal first_ended;  // outlives the tasks' threads
  Tasks tasks(&clock);
  auto run = [&](Signal* ended) {
    std::atomic<pid_t> tid = 0;
    Signal done;
    EXPECT_TRUE(tasks.Start([&, ended](std::stop_token) {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      if (ended != nullptr) {
        static thread_local ThreadEnd end;
        end.ended = ended;
      }
      done.Notify();
    }));
    EXPECT_TRUE(done.Wait(Context().WithTimeout(20 * kSecond)));
    // Its thread waits for the next, until kKeepFor has passed.
    clock.AwaitDeadline(Later(clock.Steady(), Tasks::kKeepFor));
    return tid.load();
  };
  const pid_t first = run(&first_ended);
  clock.Advance(Tasks::kKeepFor - kSecond);
  EXPECT_EQ(run(nullptr), first) << "a thread that waits is given the next task";
  EXPECT_FALSE(first_ended.Notified());
  clock.Advance(Tasks::kKeepFor);
  // It ends by itself: its thread's own objects are destroyed as it ends.
  EXPECT_TRUE(first_ended.Wait(Context().WithTimeout(20 * kSecond)));
  EXPECT_NE(run(nullptr), first);
  tasks.Close();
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
  FakeTime clock(kStart);
  std::atomic<int> pushed = -1;
  std::jthread producer([&] { pushed = q.Push(3, Context().On(clock).WithTimeout(kHour)); });
  clock.AwaitSleepers(1);  // waiting for room
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  EXPECT_EQ(pushed, 1);
  EXPECT_EQ(q.Pop(), 3);
}

TEST(QueueTest, CloseWakesWaitingProducersAndConsumers) {
  FakeTime clock(kStart);
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  Queue<int> empty;
  std::atomic<int> pushed = -1;
  std::atomic<int> popped = -1;
  std::jthread producer([&] { pushed = full.Push(1, Context().On(clock).WithTimeout(kHour)); });
  std::jthread consumer(
      [&] { popped = empty.Pop(Context().On(clock).WithTimeout(kHour)).has_value(); });
  clock.AwaitSleepers(2);
  full.Close();
  empty.Close();
  producer.join();
  consumer.join();
  EXPECT_EQ(pushed, 0);
  EXPECT_EQ(popped, 0);
  EXPECT_EQ(full.Pop(), 0);  // what was there before the close is still handed out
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

// Producers and consumers at once, bounded or not: every item comes out once, none is lost to a
// wake-up that went to the wrong side or to nobody.
TEST(QueueTest, ManyProducersAndConsumersHandEveryItemOutOnce) {
  struct Case {
    size_t capacity;
    int producers;
    int consumers;
  };
  constexpr int kEach = 2000;
  for (const Case& c : {Case{1, 4, 4}, Case{2, 8, 3}, Case{3, 2, 8}, Case{0, 4, 4}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", " << c.producers
                                    << " producers, " << c.consumers << " consumers");
    Queue<int> q(c.capacity);
    std::vector<std::vector<int>> got(c.consumers);
    {
      std::vector<std::jthread> consumers;
      for (int k = 0; k < c.consumers; ++k) {
        consumers.emplace_back([&q, &got, k] {
          while (auto v = q.Pop()) got[k].push_back(*v);
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < c.producers; ++p) {
          producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q.Push(p * kEach + i));
          });
        }
      }
      q.Close();
    }
    std::vector<int> seen(static_cast<size_t>(c.producers) * kEach, 0);
    for (const auto& each : got) {
      int last_of[16];
      std::fill(std::begin(last_of), std::end(last_of), -1);
      for (int v : each) {
        ASSERT_GE(v, 0);
        ASSERT_LT(v, static_cast<int>(seen.size()));
        ++seen[v];
        // One producer's items reach one consumer in the order they were pushed.
        EXPECT_LT(last_of[v / kEach], v);
        last_of[v / kEach] = v;
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
  }
}

// The close wakes every waiter of either side, however many wait.
TEST(QueueTest, CloseWakesEveryWaiter) {
  constexpr int kEach = 6;
  FakeTime clock(kStart);
  Queue<int> empty;
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  std::atomic<int> popped = 0, pushed = 0, ended = 0;
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < kEach; ++i) {
      waiters.emplace_back([&] {
        popped += empty.Pop(Context().On(clock).WithTimeout(kHour)).has_value();
        ++ended;
      });
      waiters.emplace_back([&, i] {
        pushed += full.Push(i + 1, Context().On(clock).WithTimeout(kHour));
        ++ended;
      });
    }
    clock.AwaitSleepers(2 * kEach);
    EXPECT_EQ(ended, 0);
    empty.Close();
    full.Close();
  }
  EXPECT_EQ(ended, 2 * kEach);
  EXPECT_EQ(popped, 0);
  EXPECT_EQ(pushed, 0);
  EXPECT_EQ(full.Pop(), 0);
  EXPECT_EQ(full.Pop(), std::nullopt);
}

// A context that ends ends its own wait: the other waiters of the same side wait on, and each
// still gets the item or the room that comes later.
TEST(QueueTest, AContextEndEndsOnlyItsWaiter) {
  struct Side {
    const char* name;
    size_t capacity;
    int preload;                                            // items pushed before the waiters come
    std::function<bool(Queue<int>&, const Context&)> wait;  // true when it got what it waited for
    std::function<void(Queue<int>&)> give;                  // one item, or one item's room
  };
  const std::vector<Side> sides = {
      {"Pop", 0, 0, [](Queue<int>& q, const Context& ctx) { return q.Pop(ctx).has_value(); },
       [](Queue<int>& q) { ASSERT_TRUE(q.Push(7)); }},
      {"Push", 1, 1, [](Queue<int>& q, const Context& ctx) { return q.Push(7, ctx); },
       [](Queue<int>& q) { ASSERT_TRUE(q.Pop().has_value()); }},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    constexpr int kWaiters = 3;
    FakeTime clock(kStart);
    Queue<int> q(side.capacity);
    for (int i = 0; i < side.preload; ++i) ASSERT_TRUE(q.TryPush(i));
    std::stop_source stops[kWaiters];
    std::atomic<int> got[kWaiters] = {-1, -1, -1};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        got[i] = side.wait(q, Context(stops[i].get_token()).On(clock).WithTimeout(kHour));
      });
    }
    clock.AwaitSleepers(kWaiters);
    stops[1].request_stop();
    waiters[1].join();
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(clock.Sleepers(), kWaiters - 1);  // the others still wait
    EXPECT_EQ(got[0], -1);
    EXPECT_EQ(got[2], -1);
    side.give(q);
    side.give(q);
    waiters[0].join();
    waiters[2].join();
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[2], 1);
  }
}

// A waiter whose context ends just as the one item (or the one item's room) it waits for comes
// either takes it or leaves it to the next waiter, which is woken: never are both left without
// it while it sits there.
TEST(QueueTest, NoWakeUpIsLostToAWaiterThatLeaves) {
  struct Side {
    const char* name;
    size_t capacity;
    int preload;
    std::function<bool(Queue<int>&, const Context&)> wait;
    std::function<void(Queue<int>&)> give;
  };
  const std::vector<Side> sides = {
      {"Pop", 0, 0, [](Queue<int>& q, const Context& ctx) { return q.Pop(ctx).has_value(); },
       [](Queue<int>& q) { ASSERT_TRUE(q.Push(7)); }},
      {"Push", 1, 1, [](Queue<int>& q, const Context& ctx) { return q.Push(7, ctx); },
       [](Queue<int>& q) { ASSERT_TRUE(q.Pop().has_value()); }},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    for (int round = 0; round < 50; ++round) {
      FakeTime clock(kStart);
      Queue<int> q(side.capacity);
      for (int i = 0; i < side.preload; ++i) ASSERT_TRUE(q.TryPush(i));
      std::stop_source leaving;
      std::atomic<int> left = -1, stayed = -1;
      std::jthread leaver(
          [&] { left = side.wait(q, Context(leaving.get_token()).On(clock).WithTimeout(kHour)); });
      std::jthread stayer([&] { stayed = side.wait(q, Context().On(clock).WithTimeout(kHour)); });
      clock.AwaitSleepers(2);
      std::latch go(2);
      std::jthread canceller([&] {
        go.arrive_and_wait();
        leaving.request_stop();
      });
      go.arrive_and_wait();
      side.give(q);
      leaver.join();
      ASSERT_NE(left, -1);
      if (left == 1) side.give(q);  // the leaver took it: the stayer gets the next
      stayer.join();                // hangs when the stayer missed its wake-up
      ASSERT_EQ(stayed, 1) << "round " << round;
    }
  }
}

TEST(FakeTimeTest, SleepersWakeAsTheClockPasses) {
  FakeTime clock(kStart);
  std::atomic<bool> done = false;
  std::jthread sleeper([&] { done = clock.SleepFor({}, 5 * kSecond); });
  clock.AwaitSleepers(1);
  clock.Advance(4 * kSecond);
  EXPECT_EQ(clock.Sleepers(), 1);  // still asleep: its deadline is not reached
  clock.Advance(kSecond);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(UnixMilli(clock.Now()), 1'005'000);
  EXPECT_TRUE(clock.SleepFor({}, Duration::zero()));
}

TEST(FakeTimeTest, TheContextEndsASleep) {
  FakeTime clock(kStart);
  {
    // Its cancel.
    std::stop_source stop;
    std::atomic<int> slept = -1;
    std::jthread sleeper([&] { slept = clock.SleepFor(Context(stop.get_token()), kHour); });
    clock.AwaitSleepers(1);
    stop.request_stop();
    sleeper.join();
    EXPECT_EQ(slept, 0);
  }
  {
    // Its deadline on the same clock, earlier than the sleep's: one wait, one sleeper.
    std::atomic<int> slept = -1;
    std::jthread sleeper(
        [&] { slept = clock.SleepFor(Context().On(clock).WithTimeout(kSecond), kHour); });
    clock.AwaitSleepers(1);
    EXPECT_EQ(clock.Sleepers(), 1);
    clock.Advance(kSecond);
    sleeper.join();
    EXPECT_EQ(slept, 0);
  }
  {
    // Its deadline on another fake clock.
    FakeTime other(kStart);
    std::atomic<int> slept = -1;
    std::jthread sleeper(
        [&] { slept = clock.SleepFor(Context().On(other).WithTimeout(kSecond), kHour); });
    clock.AwaitSleepers(1);
    other.AwaitSleepers(1);
    other.Advance(kSecond);
    sleeper.join();
    EXPECT_EQ(slept, 0);
  }
  // Its deadline in real time.
  EXPECT_FALSE(clock.SleepFor(Context().WithTimeout(5 * kMillisecond), kHour));
}

TEST(RealTimeTest, SleepsAndIsCancelled) {
  TimeSource& t = RealTime();
  Time before = t.Now();
  Instant steady = t.Steady();
  EXPECT_TRUE(t.SleepFor({}, 5 * kMillisecond));
  EXPECT_GE(t.Now() - before, 5 * kMillisecond);
  EXPECT_GE(t.Steady() - steady, 5ms);
  EXPECT_TRUE(t.SleepUntil({}, t.Now() + 5 * kMillisecond));
  EXPECT_FALSE(t.SleepFor(Context().WithTimeout(5 * kMillisecond), kHour));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(t.SleepFor(Context(stop.get_token()), kHour));
  Signal never;
  EXPECT_FALSE(never.WaitUntil({}, Later(t.Steady(), 5 * kMillisecond)));
}

}  // namespace
}  // namespace quav::base
