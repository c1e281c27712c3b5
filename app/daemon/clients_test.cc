#include "app/daemon/clients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error_testing.h"
#include "base/signal.h"

namespace quav::daemon {
namespace {

using namespace std::chrono_literals;

// One wait on a thread of its own, on the fake clock; cancelled and joined when it goes.
class Waiter {
 public:
  Waiter(base::TimeSource& clock, std::function<void(const base::Context&)> fn,
         std::optional<base::Duration> timeout = std::nullopt)
      : thread_([this, &clock, fn = std::move(fn), timeout](std::stop_token stop) {
          base::Context ctx = base::Context(std::move(stop)).On(clock);
          if (timeout) ctx = ctx.WithTimeout(*timeout);
          try {
            fn(ctx);
          } catch (...) {
            failure_ = std::current_exception();
          }
          done_.Notify();
        }) {}

  bool Done() const { return done_.Notified(); }
  void Cancel() { thread_.request_stop(); }
  // The failure the wait ended with, null on success. The real-time bound only turns a wait that
  // never ends into a failed test.
  std::exception_ptr Result() {
    if (!done_.Wait(base::Context().WithTimeout(60s))) {
      ADD_FAILURE() << "the wait never ended";
      return nullptr;
    }
    return failure_;
  }

 private:
  base::Signal done_;
  std::exception_ptr failure_;  // written before done_ fires, read after
  std::jthread thread_;
};

// A change queue as the session service keeps one, and a busy flag behind it.
class Sessions {
 public:
  // Read before the test is told it was asked, so that a Set after AwaitAsked cannot change
  // the answer being given.
  bool Busy() {
    bool busy = busy_.load();
    asked_.Notify();
    return busy;
  }
  std::shared_ptr<const base::Signal> Changes() {
    std::lock_guard lock(mu_);
    return changed_;
  }
  void Set(bool busy) {
    busy_.store(busy);
    std::shared_ptr<base::Signal> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(changed_, std::make_shared<base::Signal>());
    }
    old->Notify();
  }
  // Returns once the busy test has been asked.
  void AwaitAsked() { ASSERT_TRUE(asked_.Wait(base::Context().WithTimeout(60s))); }

  BusyTest Test() {
    return [this] { return Busy(); };
  }
  ChangeQueue Queue() {
    return [this] { return Changes(); };
  }

 private:
  std::atomic<bool> busy_{false};
  base::Signal asked_;
  std::mutex mu_;  // guards changed_
  std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();
};

class ClientsTest : public ::testing::Test {
 protected:
  base::FakeTime clock_{base::FromUnixMilli(1'700'000'000'000)};
  Clients clients_{&clock_};
};

TEST_F(ClientsTest, CountsNeverFallBelowZero) {
  clients_.Bye(false);
  clients_.Bye(true);
  EXPECT_EQ(clients_.Count(), 0);
  EXPECT_EQ(clients_.Background(), 0);

  EXPECT_TRUE(clients_.Hello(true));
  EXPECT_TRUE(clients_.Hello(false));
  EXPECT_EQ(clients_.Count(), 2);
  EXPECT_EQ(clients_.Background(), 1);
  clients_.Bye(true);
  EXPECT_EQ(clients_.Count(), 1);
  EXPECT_EQ(clients_.Background(), 0);
  clients_.Bye(true);  // no second background client to end
  EXPECT_EQ(clients_.Count(), 0);
  EXPECT_EQ(clients_.Background(), 0);
  clients_.Bye(false);
  EXPECT_EQ(clients_.Count(), 0);
  EXPECT_EQ(clients_.Background(), 0);
}

TEST_F(ClientsTest, MarksMoveOnlyWhenTheirQuietBegins) {
  const base::Instant t0 = clock_.Steady();
  clients_.Hello(true);
  clients_.Hello(false);
  clients_.Hello(false);
  clock_.Advance(1s);
  clients_.Bye(false);  // a foreground client is still there
  Quiet front = clients_.State(true);
  Quiet idle = clients_.State(false);
  EXPECT_FALSE(front.Holds);
  EXPECT_FALSE(idle.Holds);
  EXPECT_EQ(front.Since, t0);
  EXPECT_EQ(idle.Since, t0);

  clock_.Advance(1s);
  clients_.Bye(false);  // only the background one is left
  front = clients_.State(true);
  EXPECT_TRUE(front.Holds);
  EXPECT_EQ(front.Since, t0 + 2s);
  EXPECT_FALSE(clients_.State(false).Holds);
  Quiet presence = clients_.Presence();
  EXPECT_TRUE(presence.Holds) << "a background client is somebody";
  EXPECT_EQ(presence.Since, t0);

  clock_.Advance(1s);
  clients_.Bye(true);
  idle = clients_.State(false);
  EXPECT_TRUE(idle.Holds);
  EXPECT_EQ(idle.Since, t0 + 3s);
  EXPECT_EQ(clients_.State(true).Since, t0 + 2s) << "a background leaver ends no foreground";
  EXPECT_FALSE(clients_.Presence().Holds);

  // Rest restarts the clocks of the quiets that hold, and only those.
  clients_.Hello(true);
  clock_.Advance(1s);
  clients_.Rest();
  EXPECT_EQ(clients_.State(true).Since, t0 + 4s);
  EXPECT_EQ(clients_.State(false).Since, t0 + 3s);
}

// The person's presence tells when the last client left as a wall time: the steady time since then
// back from the wall time now, so that a step of the system time moves it with the clock.
TEST_F(ClientsTest, PresenceTellsWhenTheLastClientLeftAsAWallTime) {
  const base::Time w0 = clock_.Now();
  clients_.Hello(false);
  port::PresenceNow here = clients_.PresentNow();
  EXPECT_TRUE(here.Present);
  EXPECT_EQ(here.Changed, clients_.Presence().Changed);

  clock_.Advance(5s);
  clients_.Bye(false);
  clock_.Advance(1min);
  port::PresenceNow gone = clients_.PresentNow();
  EXPECT_FALSE(gone.Present);
  EXPECT_EQ(gone.Left, w0 + 5s);

  const base::Time stepped = w0 + 3h;
  clock_.Set(stepped);
  EXPECT_EQ(clients_.PresentNow().Left, stepped - 1min);
}

TEST_F(ClientsTest, EveryChangeClosesTheQueueAndPutsAFreshOne) {
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"hello", [&] { clients_.Hello(false); }},
      {"bye", [&] { clients_.Bye(false); }},
      {"rest", [&] { clients_.Rest(); }},
      {"open", [&] { clients_.Open(); }},
  };
  for (const auto& [name, change] : changes) {
    std::shared_ptr<const base::Signal> before = clients_.State(false).Changed;
    std::shared_ptr<const base::Signal> front = clients_.State(true).Changed;
    change();
    std::shared_ptr<const base::Signal> after = clients_.Presence().Changed;
    EXPECT_TRUE(before->Notified()) << name;
    EXPECT_EQ(before, front) << name;
    EXPECT_NE(after, before) << name;
    EXPECT_FALSE(after->Notified()) << name;
  }
}

TEST_F(ClientsTest, LeavingRefusesNewClientsUntilServingBeginsAgain) {
  clients_.Open();
  clients_.Hello(false);
  clock_.Advance(10s);
  EXPECT_FALSE(clients_.Leave(false, 5s)) << "a client is there";
  clients_.Bye(false);
  clock_.Advance(4s);
  EXPECT_FALSE(clients_.Leave(false, 5s)) << "quiet for 4s only";
  EXPECT_TRUE(clients_.Hello(false)) << "a refused leave changes nothing";
  clients_.Bye(false);
  clock_.Advance(5s);
  EXPECT_TRUE(clients_.Leave(false, 5s));

  std::shared_ptr<const base::Signal> changed = clients_.State(false).Changed;
  EXPECT_FALSE(clients_.Hello(false));
  EXPECT_FALSE(clients_.Hello(true));
  EXPECT_EQ(clients_.Count(), 0);
  EXPECT_EQ(clients_.Background(), 0);
  EXPECT_FALSE(changed->Notified()) << "a refused client is no change";

  clients_.Open();
  EXPECT_TRUE(clients_.Hello(false));
}

TEST_F(ClientsTest, LeavingForARestartNeedsOnlyTheForegroundGone) {
  clients_.Hello(true);
  clients_.Hello(false);
  clients_.Bye(false);
  clock_.Advance(30s);
  EXPECT_FALSE(clients_.Leave(false, 30s));
  EXPECT_TRUE(clients_.Leave(true, 30s));
  EXPECT_FALSE(clients_.Hello(true));
  EXPECT_EQ(clients_.Count(), 1) << "the clients already counted stay counted";
}

TEST_F(ClientsTest, IdleLeavesAfterAFullGraceFromTheLastClient) {
  clients_.Open();
  Waiter idle(clock_, [&](const base::Context& ctx) { WaitForIdle(ctx, clients_, 5s, {}, {}); });
  clock_.AwaitSleepers(1);
  clock_.Advance(3s);
  ASSERT_TRUE(clients_.Hello(false));  // within the grace
  clock_.Advance(3s);                  // past the first deadline: whatever was armed for it is gone
  clients_.Bye(false);
  clock_.AwaitSleepers(1);
  clock_.Advance(4s);
  EXPECT_EQ(clock_.Sleepers(), 1) << "the grace counts from the last bye";
  EXPECT_FALSE(idle.Done());
  clock_.Advance(1s);
  EXPECT_EQ(idle.Result(), nullptr);
  EXPECT_FALSE(clients_.Hello(false)) << "the host is leaving";
}

TEST_F(ClientsTest, ABusySessionPostponesLeavingByAFullGrace) {
  Sessions sessions;
  sessions.Set(true);
  clients_.Open();
  Waiter idle(clock_, [&](const base::Context& ctx) {
    WaitForIdle(ctx, clients_, 5s, sessions.Test(), sessions.Queue());
  });
  clock_.AwaitSleepers(1);
  clock_.Advance(5s);
  sessions.AwaitAsked();  // the grace ran out while the session is busy
  clock_.Advance(1h);
  EXPECT_FALSE(idle.Done());
  sessions.Set(false);
  clock_.AwaitSleepers(1);  // a full grace again
  clock_.Advance(4s);
  EXPECT_EQ(clock_.Sleepers(), 1);
  EXPECT_FALSE(idle.Done());
  clock_.Advance(1s);
  EXPECT_EQ(idle.Result(), nullptr);
  EXPECT_FALSE(clients_.Hello(false));
}

TEST_F(ClientsTest, ABackgroundLeaseKeepsTheHostButLetsItRestart) {
  clients_.Open();
  clients_.Hello(true);
  clients_.Hello(false);
  Waiter idle(clock_, [&](const base::Context& ctx) { WaitForIdle(ctx, clients_, 5s, {}, {}); });
  Waiter restart(clock_, [&](const base::Context& ctx) {
    WaitToRestart(ctx, clients_, 30s, [] { return true; });
  });
  clock_.Advance(10s);
  clients_.Bye(false);
  clock_.AwaitSleepers(1);
  clock_.Advance(29s);
  EXPECT_EQ(clock_.Sleepers(), 1) << "only the restart wait keeps a timer";
  EXPECT_FALSE(restart.Done());
  clock_.Advance(1s);
  EXPECT_EQ(restart.Result(), nullptr);
  EXPECT_FALSE(clients_.Hello(false)) << "the host is leaving";
  EXPECT_FALSE(idle.Done());
  idle.Cancel();
  EXPECT_TRUE(base::Throws([&] { std::rethrow_exception(idle.Result()); }, base::ErrCanceled));
}

TEST_F(ClientsTest, ARestartRefusedIsAskedAgainEveryRestartIdle) {
  std::atomic<int> asked{0};
  clients_.Open();
  Waiter restart(clock_, [&](const base::Context& ctx) {
    WaitToRestart(ctx, clients_, 30s, [&] { return ++asked >= 3; });
  });
  clock_.AwaitSleepers(1);
  clock_.Advance(30s);
  clock_.AwaitSleepers(1);  // told no, it sleeps a restart_idle
  EXPECT_EQ(asked.load(), 1);
  clock_.Advance(29s);
  EXPECT_EQ(clock_.Sleepers(), 1);
  EXPECT_EQ(asked.load(), 1);
  clock_.Advance(1s);
  clock_.AwaitSleepers(1);  // the quiet lasts: asked again at once, and told no again
  EXPECT_EQ(asked.load(), 2);
  clock_.Advance(30s);
  EXPECT_EQ(restart.Result(), nullptr);
  EXPECT_EQ(asked.load(), 3);
}

TEST_F(ClientsTest, EveryWaitEndsWithItsContext) {
  Sessions busy;
  busy.Set(true);
  clients_.Hello(false);
  const std::vector<std::pair<std::string, std::function<void(const base::Context&)>>> waits = {
      {"quiet never comes", [&](auto& ctx) { WaitForQuiet(ctx, clients_, false, 5s); }},
      {"busy, nothing to watch", [&](auto& ctx) { WaitWhileBusy(ctx, busy.Test(), {}); }},
      {"busy, watching", [&](auto& ctx) { WaitWhileBusy(ctx, busy.Test(), busy.Queue()); }},
      {"grace 0", [&](auto& ctx) { WaitForIdle(ctx, clients_, 0s, {}, {}); }},
      {"grace below 0", [&](auto& ctx) { WaitForIdle(ctx, clients_, -1s, {}, {}); }},
      {"restart never wanted", [&](auto& ctx) { WaitToRestart(ctx, clients_, 30s, {}); }},
  };
  for (const auto& [name, wait] : waits) {
    Waiter w(clock_, wait);
    w.Cancel();
    EXPECT_TRUE(base::Throws([&] { std::rethrow_exception(w.Result()); }, base::ErrCanceled))
        << name;
  }
}

TEST_F(ClientsTest, AGraceOfZeroNeverIdlesOut) {
  clients_.Open();
  Waiter idle(
      clock_, [&](const base::Context& ctx) { WaitForIdle(ctx, clients_, 0s, {}, {}); }, 10min);
  clock_.AwaitSleepers(1);  // only the context's deadline
  clients_.Hello(false);
  clients_.Bye(false);
  clock_.Advance(9min);
  EXPECT_FALSE(idle.Done());
  EXPECT_TRUE(clients_.Hello(false)) << "the host never decided to leave";
  clock_.Advance(1min);
  EXPECT_TRUE(
      base::Throws([&] { std::rethrow_exception(idle.Result()); }, base::ErrDeadlineExceeded));
}

TEST_F(ClientsTest, AQuietWaitEndsAtTheContextsDeadline) {
  clients_.Open();
  Waiter quiet(
      clock_, [&](const base::Context& ctx) { WaitForQuiet(ctx, clients_, false, 5s); }, 3s);
  clock_.AwaitSleepers(1);
  clock_.Advance(3s);
  EXPECT_TRUE(
      base::Throws([&] { std::rethrow_exception(quiet.Result()); }, base::ErrDeadlineExceeded));
}

TEST(WaitWhileBusyTest, WaitsOnlyWhenBusy) {
  EXPECT_FALSE(WaitWhileBusy({}, {}, {})) << "no busy test";
  EXPECT_FALSE(WaitWhileBusy({}, [] { return false; }, {}));
}

// The queue is taken before the test: a change between the test and the wait still wakes it.
TEST(WaitWhileBusyTest, AChangeRightAfterTheTestIsNotLost) {
  Sessions sessions;
  bool first = true;
  BusyTest busy = [&] {
    if (!first) return sessions.Busy();
    first = false;
    sessions.Set(false);  // the session ends just after it was found busy
    return true;
  };
  // A wait that lost the change would end only at this bound, failing.
  EXPECT_TRUE(WaitWhileBusy(base::Context().WithTimeout(60s), busy, sessions.Queue()));
}

}  // namespace
}  // namespace quav::daemon
