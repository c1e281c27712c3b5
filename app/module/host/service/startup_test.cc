/*
 * Runs the service's startup checks against fake checks, a fake link and a clock moved by hand. A
 * test builds the service with With(), starts the round with Start() and waits on kept_, which the
 * done callback notifies; later runs and reports are awaited on the fakes' queues. Time moves only
 * after the clock has the deadline in question, because a limit set after the move would be
 * counted from the later time and not be reached. Checks made with As() are borrowed, so they are
 * declared before the service that uses them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/module/host/service/service.h"
#include "app/module/host/service/service_testing.h"
#include "app/port/startup_checks.h"
#include "app/port/testing/link_host.h"
#include "app/port/testing/session.h"
#include "app/port/testing/signed_in.h"
#include "app/port/testing/startup_checks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "server/api/model/devices.h"
#include "server/api/model/host.h"

namespace quav::host::service {
namespace {

using testing::Captured;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::HostServiceTest;

// A failing check also gets the fields that its "fails" log line prints.
api::DeviceCheck Check(std::string name, bool ok) {
  api::DeviceCheck c;
  c.Name = std::move(name);
  c.Ok = ok;
  if (!ok) {
    c.Version = "1.0";
    c.Required = "2.0";
    c.Command = "tool update";
  }
  return c;
}

// A check whose answer and re-run signal a test sets; each run is told on `ran`.
struct Rerunnable : port::testing::FakeStartupChecks {
  // A check without a signal gets no follower, so one is there from the start.
  Rerunnable() { again = std::make_shared<base::Signal>(); }
  // The check under that name; the test's own object outlives the service.
  StartupCheck As(std::string name) {
    // The empty owner makes a shared_ptr that points at this object but deletes nothing.
    return StartupCheck{
        .Name = std::move(name),
        .Check = std::shared_ptr<port::StartupChecks>(std::shared_ptr<void>(), this)};
  }
  void Answer(std::vector<api::DeviceCheck> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  void Fire() {
    std::shared_ptr<base::Signal> old;
    {
      std::lock_guard lock(mu);
      // The new signal is in place before the old one is notified, so a follower that wakes and
      // asks again gets one that has not fired.
      old = std::exchange(again, std::make_shared<base::Signal>());
    }
    old->Notify();
  }
};

// A check that runs once, as the function given.
StartupCheck RunOnce(std::string name,
                     std::function<std::vector<api::DeviceCheck>(const base::Context&)> run) {
  auto once = std::make_shared<port::testing::FakeStartupChecks>();
  once->run = std::move(run);
  return StartupCheck{.Name = std::move(name), .Check = std::move(once)};
}

class StartupTest : public HostServiceTest {
 protected:
  std::shared_ptr<Captured> log_ = std::make_shared<Captured>();
  base::CancelScope scope_{base::Context()};
  // Notified by done, that is, once the first round's results can be read.
  base::Signal kept_;

  Options With(std::vector<StartupCheck> checks) {
    Options o = Opts();
    o.StartupChecks = std::move(checks);
    o.Log = base::log::Logger(log_);
    return o;
  }
  void Start(Service& s) {
    s.StartStartupChecks(scope_.context(), [this] { kept_.Notify(); });
  }
  // Waits until a follower settles, for the settle time from now on the clock.
  void Settling() { clock_.AwaitDeadline(base::Later(clock_.Steady(), base::kSecond * 2)); }
  std::vector<std::string> Names(Service& s) {
    std::vector<std::string> out;
    for (const auto& c : s.StartupResults().first) out.push_back(c->Name);
    return out;
  }
};

TEST_F(StartupTest, ACheckPastTheTimeLimitAddsNothingAndIsNamed) {
  base::Signal release;  // the hanging program, let go at the end
  Service s(st_.get(), With({RunOnce("harness versions", [&](const base::Context&) {
              release.Wait();
              return std::vector<api::DeviceCheck>{Check("harness.x", false)};
            })}));
  EXPECT_FALSE(s.StartupResults().second);
  EXPECT_FALSE(s.Status().Status->IsSetChecks()) << "no checks before the round is kept";
  // Taken before Start(), while the clock stands still, so it equals the limit the service sets:
  // now plus the default 20 s.
  const base::Instant limit = base::Later(clock_.Steady(), base::kSecond * 20);
  Start(s);
  clock_.AwaitDeadline(limit);
  clock_.Advance(base::kSecond * 20);
  ASSERT_TRUE(kept_.Wait());
  auto [results, ran] = s.StartupResults();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(s.Status().Status->IsSetChecks()) << "ran: an empty list is shown";
  EXPECT_THAT(log_->Lines({"check", "after"}),
              Contains("startup check: given up check=harness versions after=20s"));
  // The run ignores its context, and Close() waits for its task, so it must be released first.
  release.Notify();
  s.Close();
  EXPECT_TRUE(s.StartupResults().first.empty()) << "the late answer is dropped";
}

TEST_F(StartupTest, AFailingCheckIsLoggedAndTheOthersStand) {
  Rerunnable good;
  good.Answer({Check("harness.a", false), Check("harness.b", true)});
  Service s(st_.get(), With({RunOnce("broken",
                                     [](const base::Context&) -> std::vector<api::DeviceCheck> {
                                       // The throw empties this check's list, so the names below
                                       // come from the second check, in its own order.
                                       throw base::Error("boom");
                                     }),
                             good.As("harness versions")}));
  Start(s);
  ASSERT_TRUE(kept_.Wait());
  EXPECT_THAT(Names(s), ElementsAre("harness.a", "harness.b"));
  std::vector<std::string> lines = log_->Lines({"check", "panic", "version", "required", "update"});
  EXPECT_THAT(lines, Contains("startup check: failed check=broken panic=boom"));
  EXPECT_THAT(
      lines,
      Contains("startup check: fails check=harness.a version=1.0 required=2.0 update=tool update"));
}

// Sessions whose face gives the outages check.
class OutageSessions : public port::testing::FakeHostSessions {
 public:
  explicit OutageSessions(port::StartupChecks& check) : check_(check) {}
  port::StartupChecks* Outages() override { return &check_; }

 private:
  // Borrowed, as Outages() hands out a plain pointer to it.
  port::StartupChecks& check_;
};

TEST_F(StartupTest, TheSessionsOutagesCheckFollowsTheGivenOnesAndRunsAgainAtItsSignal) {
  Rerunnable outages;
  outages.Answer({Check("outage.claude", false)});
  Options o = With({RunOnce("harness versions", [](const base::Context&) {
    return std::vector<api::DeviceCheck>{Check("harness.a", true)};
  })});
  o.Sessions = std::make_shared<OutageSessions>(outages);
  Service s(st_.get(), o);
  Start(s);
  ASSERT_TRUE(kept_.Wait());
  EXPECT_THAT(Names(s), ElementsAre("harness.a", "outage.claude"));
  // The queue gives the number of the run, 1 for the first round.
  ASSERT_EQ(outages.ran.Pop(), 1);

  outages.Fire();
  Settling();
  // The follower uses the default settle time of 2 s, so the second run comes with this step.
  clock_.Advance(base::kSecond * 2);
  EXPECT_EQ(outages.ran.Pop(), 2);
}

// No check is given through the options; the name "harness outages" in the log line comes from the
// service.
TEST_F(StartupTest, TheSessionsOutagesCheckIsLoggedUnderItsName) {
  port::testing::FakeStartupChecks broken;
  broken.run = [](const base::Context&) -> std::vector<api::DeviceCheck> {
    throw base::Error("store gone");
  };
  Options o = With({});
  o.Sessions = std::make_shared<OutageSessions>(broken);
  Service s(st_.get(), o);
  Start(s);
  ASSERT_TRUE(kept_.Wait());
  EXPECT_TRUE(s.StartupResults().first.empty());
  EXPECT_THAT(log_->Lines({"check", "panic"}),
              Contains("startup check: failed check=harness outages panic=store gone"));
}

TEST_F(StartupTest, ReRunsSettleAndOnlyAChangeIsKeptAndReported) {
  Rerunnable outages;
  outages.Answer({Check("outage.claude", false)});
  auto link = std::make_shared<port::testing::FakeHostLink>();
  Options o = With({outages.As("harness outages")});
  o.Link = link;
  Service s(st_.get(), o);
  Start(s);
  ASSERT_EQ(outages.ran.Pop(), 1);
  ASSERT_TRUE(kept_.Wait());
  // The queue yields the length of each reported list: one check here, two after the new answer.
  EXPECT_EQ(link->reports.Pop(), 1u) << "reported at start";

  // Two signals within the settle time: one run, and the same answer changes nothing.
  outages.Fire();
  Settling();
  // The follower is asleep and asks for its next signal only after the settle time, so this second
  // signal leads to no run of its own.
  outages.Fire();
  clock_.Advance(base::kSecond * 2);
  ASSERT_EQ(outages.ran.Pop(), 2);

  // A new answer is kept and reported; had the same one been, its report would come first.
  outages.Answer({Check("outage.claude", true), Check("outage.codex", false)});
  outages.Fire();
  Settling();
  clock_.Advance(base::kSecond * 2);
  ASSERT_EQ(outages.ran.Pop(), 3);
  EXPECT_EQ(link->reports.Pop(), 2u);
  EXPECT_THAT(Names(s), ElementsAre("outage.claude", "outage.codex"));
  // One run at start and one after each of the three signals' two settle times.
  EXPECT_EQ(outages.runs, 3);
}

TEST_F(StartupTest, AFailedReportIsLoggedOnceAndTriedAgainAtTheNextSignIn) {
  Rerunnable outages;
  auto account = std::make_shared<port::testing::FakeSignedIn>();
  auto link = std::make_shared<port::testing::FakeHostLink>(account);
  link->failChecks = true;
  Options o = With({outages.As("harness outages")});
  o.Link = link;
  Service s(st_.get(), o);
  Start(s);
  ASSERT_TRUE(kept_.Wait());
  // The failing link still queues the attempt; the check has no answer yet, so the list is empty.
  EXPECT_EQ(link->reports.Pop(), 0u);

  // A change while reports fail: tried again, not logged again.
  outages.Answer({Check("outage.kimi", false)});
  outages.Fire();
  Settling();
  clock_.Advance(base::kSecond * 2);
  EXPECT_EQ(link->reports.Pop(), 1u);

  // Cleared before the sign-in, since that starts the next report at once.
  link->failChecks = false;
  account->Change();
  EXPECT_EQ(link->reports.Pop(), 1u) << "the sign-in reports again";
  // The tasks have ended once Close() returns, so the reporter adds no line while they are
  // counted.
  s.Close();
  int logged = 0;
  for (const std::string& l : log_->Lines()) {
    logged += l.starts_with("startup checks: not reported to the server yet");
  }
  EXPECT_EQ(logged, 1);
}

TEST_F(StartupTest, WhenTheServeEndsFirstNothingIsKept) {
  Service s(st_.get(), With({RunOnce("slow", [](const base::Context& ctx) {
              // This signal is never notified, so the run ends only with the context.
              base::Signal().Wait(ctx);
              return std::vector<api::DeviceCheck>{Check("x", true)};
            })}));
  Start(s);
  // The cancel must fall in the middle of the round, so wait until something sleeps on the clock.
  clock_.AwaitSleepers(1);
  scope_.Cancel();
  s.Close();
  // firstRound() returns before it sets answers_ and ran_ or calls done.
  EXPECT_FALSE(kept_.Notified());
  EXPECT_FALSE(s.StartupResults().second);
  EXPECT_FALSE(s.Status().Status->IsSetChecks());
}

}  // namespace
}  // namespace quav::host::service
