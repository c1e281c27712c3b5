#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/module/session/service/service_testing.h"
#include "server/api/fail/catalogue.h"

namespace quav::session::service {
namespace {

constexpr base::Duration kLinger = 30 * base::kSecond;

class ReferencesTest : public ServiceTest {
 protected:
  static api::SessionHolder Page(const std::string& id,
                                 std::vector<std::pair<std::string, int64_t>> refs,
                                 std::optional<std::string> start_id = std::nullopt) {
    api::SessionHolder h;
    h.ID = id;
    h.StartID = std::move(start_id);
    auto& list = h.Sessions.emplace();
    for (auto& [session, count] : refs) {
      auto r = std::make_shared<api::SessionReference>();
      r->ID = session;
      r->ShutdownCount = count;
      list.push_back(std::move(r));
    }
    return h;
  }
  void NewLingering(base::TimeSource* clock) {
    Options o = Opts(clock);
    settings_.Set("linger", kLinger);
    o.Settings = &settings_;
    svc_ = Service::New(st_.get(), std::move(o));
  }
  std::string CurrentOf(const std::string& session) {
    std::string id;
    st_->Read([&](store::Tx& tx) { id = dal::GetSession(tx, session)->RuntimeID; });
    return id;
  }
  void UntilAtPrompt(const std::string& session) {
    Until(
        [&] {
          std::string id = CurrentOf(session);
          if (id.empty()) return false;
          model::Runtime rt = Runtime(id);
          return rt.State == model::RuntimeState::kReady &&
                 rt.Readiness == model::Readiness::kAtPrompt;
        },
        session + " at its prompt");
  }
  static bool Ended(const model::Runtime& rt) { return !rt.Live(); }
  // Until the session's linger timer is one other than `old` and it alone sleeps on the clock.
  std::shared_ptr<LingerTimer> AwaitCountdown(const std::shared_ptr<LingerTimer>& old) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::shared_ptr<LingerTimer> t = HoldersPeer::Ref(*svc_, kSession).timer;
      if (t && t != old && clock_.Sleepers() == 1) return t;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "no new countdown";
        return t;
      }
      std::this_thread::yield();
    }
  }
  // Lets the linger pass until the run is marked stopped. A late change of the run's history
  // (the rest of its start, say) may start the countdown again just before the clock moves: that
  // one is let pass too.
  void LingerOut(const std::string& runtime_id) {
    std::shared_ptr<LingerTimer> t;
    for (int round = 0; round < 5; ++round) {
      t = AwaitCountdown(t);
      clock_.Advance(kLinger);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        if (Runtime(runtime_id).Stopped) return;
        std::shared_ptr<LingerTimer> now = HoldersPeer::Ref(*svc_, kSession).timer;
        if (now && now != t && clock_.Sleepers() == 1) {
          if (Runtime(runtime_id).Stopped) return;
          break;  // counting down again
        }
        if (std::chrono::steady_clock::now() > limit) {
          ADD_FAILURE() << "the linger passed and the run neither stopped nor counted down again";
          return;
        }
        std::this_thread::yield();
      }
    }
    ADD_FAILURE() << "the run never lingered out";
  }
};

TEST_F(ReferencesTest, HoldRefusalsChangeNothing) {
  StartLauncher();
  AddSession();
  NewService();
  const std::string other = "se_00000000000000000000000000000002";
  AddSession(other);
  svc_->runEngine().Shutdown(ShutdownReq("s1"));  // the shutdown count is now 1
  api::SessionHolder absent = Page("p", {{kSession, 1}});
  absent.Sessions->push_back(nullptr);
  struct Case {
    std::string name;
    api::SessionHolder holder;
    std::string key, field;
  };
  const std::vector<Case> cases = {
      {"empty holder id", Page("", {{kSession, 1}}), "session.holder_id_must_1_128", "holder"},
      {"holder id over 128 bytes", Page(std::string(129, 'p'), {{kSession, 1}}),
       "session.holder_id_must_1_128", "holder"},
      {"absent reference", absent, "session.references_need_nonnegative_shutdown_count", "holder"},
      {"negative count", Page("p", {{kSession, -1}}),
       "session.references_need_nonnegative_shutdown_count", "holder"},
      {"malformed id", Page("p", {{"bad id", 0}}), "common.must_1_128_characters_letters", "id"},
      {"two counts", Page("p", {{kSession, 1}, {kSession, 0}}),
       "session.session_must_have_one_shutdown", "holder"},
      {"missing session", Page("p", {{other, 0}, {"se_00000000000000000000000000000009", 0}}),
       "session.no_session_device", ""},
      {"count ahead", Page("p", {{other, 0}, {kSession, 2}}), "session.shutdown_count_ahead_host",
       "holder"},
      {"count ahead, this life", Page("p", {{kSession, 2}}, svc_->StartID()),
       "session.shutdown_count_ahead_host", "holder"},
  };
  for (const Case& c : cases) {
    std::exception_ptr e = base::Thrown([&] { svc_->holders().HoldSessions(&c.holder); });
    EXPECT_EQ(KeyOf(e), c.key) << c.name;
    if (!c.field.empty()) {
      EXPECT_EQ(base::As<fail::Error>(e)->Field(), c.field) << c.name;
    }
  }
  EXPECT_EQ(HoldersPeer::Holders(*svc_), 0u);
  EXPECT_EQ(HoldersPeer::Ref(*svc_, kSession).refs, 0);
  EXPECT_EQ(HoldersPeer::Ref(*svc_, other).refs, 0);

  // No holder holds nothing, and its release does nothing.
  std::function<void()> none = svc_->holders().HoldSessions(nullptr);
  none();
  EXPECT_EQ(HoldersPeer::Holders(*svc_), 0u);
}

// Holds count only at the session's current shutdown count; a holder of another host life
// adopts this life's counts. A later hold under one key replaces the earlier one.
TEST_F(ReferencesTest, HoldsFollowTheShutdownCount) {
  StartLauncher();
  AddSession();
  NewService();
  svc_->runEngine().Shutdown(ShutdownReq("s1"));
  struct Case {
    std::string name;
    api::SessionHolder holder;
    int refs;
  };
  const std::vector<Case> cases = {
      {"stale count", Page("p1", {{kSession, 0}}), 0},
      {"current count", Page("p2", {{kSession, 1}}), 1},
      {"another host life", Page("p3", {{kSession, 0}}, "start_earlier"), 1},
  };
  for (const Case& c : cases) {
    std::function<void()> release = svc_->holders().HoldSessions(&c.holder);
    EXPECT_EQ(HoldersPeer::Ref(*svc_, kSession).refs, c.refs) << c.name;
    release();
    release();  // only the first call acts
    EXPECT_EQ(HoldersPeer::Ref(*svc_, kSession).refs, 0) << c.name;
  }
  api::SessionHolder p = Page("p", {{kSession, 1}});
  std::function<void()> first = svc_->holders().HoldSessions(&p);
  std::function<void()> second = svc_->holders().HoldSessions(&p);
  EXPECT_EQ(HoldersPeer::Ref(*svc_, kSession).refs, 1);
  first();  // replaced: its release lowers nothing
  EXPECT_EQ(HoldersPeer::Ref(*svc_, kSession).refs, 1);
  // A shutdown drops every hold; the holder's later release lowers nothing either.
  svc_->runEngine().Shutdown(ShutdownReq("s2"));
  EXPECT_EQ(HoldersPeer::Ref(*svc_, kSession).refs, 0);
  EXPECT_EQ(HoldersPeer::Ref(*svc_, kSession).count, 2);
  second();
  EXPECT_EQ(HoldersPeer::Ref(*svc_, kSession).refs, 0);
  EXPECT_EQ(HoldersPeer::Holders(*svc_), 0u);
}

// A run whose last holder left is stopped with the intent "linger" once the linger passes; a
// new hold, or a change of its history, within the linger starts the countdown again.
TEST_F(ReferencesTest, LingerStopsTheRunOfAnUnheldSession) {
  base::FakeTime& clock = clock_;
  StartLauncher();
  AddSession();
  NewLingering(&clock);
  api::SessionHolder page = Page("p", {{kSession, 0}});
  std::function<void()> release = svc_->holders().HoldSessions(&page);
  const std::string id = StartReady();
  ASSERT_EQ(clock.Sleepers(), 0) << "nothing counts down while the page holds the session";

  release();
  std::shared_ptr<LingerTimer> armed = AwaitCountdown(nullptr);
  clock.Advance(kLinger / 2);
  release = svc_->holders().HoldSessions(&page);
  EXPECT_FALSE(HoldersPeer::Ref(*svc_, kSession).timer);
  clock.Advance(kLinger);
  EXPECT_FALSE(Runtime(id).Stopped);

  // A turn while the countdown runs cancels it; the next one starts once the agent is idle.
  release();
  armed = AwaitCountdown(nullptr);
  Submit(id, "hello");
  Until([&] { return !Turns().empty() && Turns()[0].State == model::TurnState::kEnded; },
        "the turn ended");
  AwaitCountdown(armed);
  LingerOut(id);
  model::Runtime rt = Await(id, Ended);
  EXPECT_TRUE(rt.Stopped);
  EXPECT_EQ(rt.StopIntent, "linger");
  EXPECT_EQ(ServicePeer::Status(*svc_, *st_, kSession), api::SessionStatus::READY);
}

// A message on its way when the linger passes puts the stop off by a whole linger, as often as
// the linger passes.
TEST_F(ReferencesTest, LingerWaitsForAMessageOnItsWay) {
  base::FakeTime& clock = clock_;
  StartLauncher();
  AddSession();
  NewLingering(&clock);
  api::SessionHolder page = Page("p", {{kSession, 0}});
  std::function<void()> release = svc_->holders().HoldSessions(&page);
  const std::string id = StartReady();
  std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, id);
  {
    std::lock_guard lock(run->sendMu);
    run->waiting = std::make_shared<LiveRun::Wait>();
  }
  release();
  std::shared_ptr<LingerTimer> armed;
  for (int round = 0; round < 3; ++round) {
    armed = AwaitCountdown(armed);
    clock.Advance(kLinger);
  }
  AwaitCountdown(armed);
  EXPECT_FALSE(Runtime(id).Stopped);
  {
    std::lock_guard lock(run->sendMu);
    run->waiting.reset();
  }
  LingerOut(id);
  EXPECT_EQ(Await(id, Ended).StopIntent, "linger");
}

// A run already stopping when its linger passes keeps the stop intent it was given.
TEST_F(ReferencesTest, LingerLeavesAStoppingRunAlone) {
  base::FakeTime& clock = clock_;
  StartLauncher({"hold-on-stop"}, 60 * base::kSecond);
  AddSession();
  NewLingering(&clock);
  std::function<void()> kept = Keep(kSession);
  const std::string id = StartReady();
  svc_->runEngine().Shutdown(
      ShutdownReq("s1"));  // drops the hold; the process outlives the polite stop
  std::shared_ptr<LingerTimer> armed = AwaitCountdown(nullptr);
  clock.Advance(kLinger);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (HoldersPeer::Ref(*svc_, kSession).timer == armed) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the linger never passed";
    std::this_thread::yield();
  }
  ServicePeer::Lock(*svc_, kSession)();  // the expiry holds the lock until it is done
  model::Runtime rt = Runtime(id);
  EXPECT_TRUE(rt.Live());
  EXPECT_EQ(rt.StopIntent, "shutdown");
}

// The host's hold of a session without a run starts one; a failed start marks the session ERROR
// and is not tried again until the host holds it anew.
TEST_F(ReferencesTest, HostHoldsKeepSessionsRunning) {
  StartLauncher();
  const std::string broken = "se_00000000000000000000000000000002";
  AddSession();
  AddSession(broken, model::State::kActive, "nope");
  NewService();
  std::mutex mu;  // guards placed
  std::map<std::string, int> placed;
  HoldersPeer::OnPlaced(*svc_, [&](const std::string& session) {
    std::lock_guard lock(mu);
    ++placed[session];
  });
  auto placings = [&](const std::string& session) {
    std::lock_guard lock(mu);
    return placed[session];
  };

  // Three holds at once of one session make one run.
  std::vector<std::function<void()>> releases(3);
  std::vector<std::thread> holds;
  for (int i = 0; i < 3; ++i) {
    holds.emplace_back([&, i] { releases[i] = svc_->holders().HoldSession(kSession); });
  }
  for (std::thread& t : holds) t.join();
  UntilAtPrompt(kSession);
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_runtime WHERE session_id = '" +
                            std::string(kSession) + "'"),
            1);
  EXPECT_EQ(Count(*st_,
                  "SELECT count(*) FROM receipt WHERE command_id LIKE 'ref\\_%' ESCAPE "
                  "'\\' AND service = 'sessionopenstart'"),
            1);
  EXPECT_EQ(placings(kSession), 1);

  std::function<void()> release = svc_->holders().HoldSession(broken);
  Until([&] { return HoldersPeer::Ref(*svc_, broken).failed; }, "the start failed");
  Until([&] { return !HoldersPeer::Ref(*svc_, broken).pending; }, "the start task ended");
  EXPECT_EQ(ServicePeer::Status(*svc_, *st_, broken), api::SessionStatus::ERROR);
  EXPECT_EQ(placings(broken), 1);
  // A page looking at it makes the watcher look again, which starts nothing.
  api::SessionHolder page = Page("p", {{broken, 0}});
  svc_->holders().HoldSessions (&page)();
  std::function<void()> again = svc_->holders().HoldSession(broken);
  Until([&] { return placings(broken) == 2 && !HoldersPeer::Ref(*svc_, broken).pending; },
        "the new hold's start");
  EXPECT_EQ(placings(broken), 2);
  EXPECT_TRUE(HoldersPeer::Ref(*svc_, broken).failed);
  release();
  again();
  for (auto& r : releases) r();
  svc_->Stop();  // before the hook's state goes
}

// Four sessions held at once: three starts go ahead, the fourth waits until one of them has
// left STARTING.
TEST_F(ReferencesTest, AtMostThreeKeepAliveStartsAtOnce) {
  StartLauncher();
  std::vector<std::string> sessions;
  for (int i = 1; i <= 4; ++i) {
    sessions.push_back(fmt::format("se_{:032x}", i));
    AddSession(sessions.back());
  }
  NewService();
  // Every run stays STARTING while the gate is shut: its observations wait here.
  base::Signal gate;
  ServicePeer::OnBatch(*svc_, [&](const std::vector<harness::Observation>&) {
    gate.Wait(base::Context().WithTimeout(20 * base::kSecond));
  });
  std::mutex mu;  // guards placed and overlaps
  std::vector<std::string> placed;
  int overlaps = 0;
  HoldersPeer::OnPlaced(*svc_, [&](const std::string& session) {
    int starting = 0;
    for (const std::string& s : sessions) {
      if (s != session && ServicePeer::Status(*svc_, *st_, s) == api::SessionStatus::STARTING) {
        ++starting;
      }
    }
    std::lock_guard lock(mu);
    placed.push_back(session);
    if (starting >= 3) ++overlaps;
  });
  std::vector<std::function<void()>> releases;
  for (const std::string& s : sessions) releases.push_back(svc_->holders().HoldSession(s));
  auto placings = [&] {
    std::lock_guard lock(mu);
    return placed.size();
  };
  Until(
      [&] {
        int pending = 0;
        for (const std::string& s : sessions) pending += HoldersPeer::Ref(*svc_, s).pending;
        // The three have their runs; the fourth's start task is under way, waiting.
        return placings() == 3 && pending == 1 &&
               Count(*st_, "SELECT count(*) FROM session_runtime") == 3;
      },
      "three starts and one waiting");
  std::string waiting;
  {
    std::lock_guard lock(mu);
    for (const std::string& s : sessions) {
      if (std::find(placed.begin(), placed.end(), s) == placed.end()) waiting = s;
    }
  }
  // One of the three leaves STARTING: the fourth goes ahead.
  std::string first;
  {
    std::lock_guard lock(mu);
    first = placed.front();
  }
  svc_->runEngine().Shutdown(ShutdownReq("s1", first));
  Until([&] { return placings() == 4; }, "the fourth start");
  Until([&] { return !CurrentOf(waiting).empty(); }, "the fourth run");
  gate.Notify();
  std::lock_guard lock(mu);
  EXPECT_EQ(placed.back(), waiting);
  EXPECT_EQ(overlaps, 0);
  for (auto& r : releases) r();
  svc_->Stop();  // before the hooks' state goes
}

TEST_F(ReferencesTest, EnsureMessageRun) {
  base::FakeTime& clock = clock_;
  StartLauncher({"hold-on-stop"}, 3 * base::kSecond);
  AddSession();
  NewLingering(&clock);
  api::SessionHolder page = Page("p", {{kSession, 0}});
  std::function<void()> release = svc_->holders().HoldSessions(&page);

  // No run: one is opened, and the call returns once it is at its prompt.
  svc_->holders().ensureMessageRun(kSession);
  const std::string first = CurrentOf(kSession);
  model::Runtime rt = Runtime(first);
  EXPECT_EQ(rt.Readiness, model::Readiness::kAtPrompt);
  // At its prompt: nothing to do.
  svc_->holders().ensureMessageRun(kSession);
  EXPECT_EQ(CurrentOf(kSession), first);

  // A run that lingers out just then: the call waits for the stop, then opens a new run.
  release();
  LingerOut(first);
  svc_->holders().ensureMessageRun(kSession);
  const std::string second = CurrentOf(kSession);
  EXPECT_NE(second, first);
  EXPECT_FALSE(Runtime(first).Live());
  EXPECT_EQ(Runtime(first).StopIntent, "linger");
  EXPECT_EQ(Runtime(second).Readiness, model::Readiness::kAtPrompt);
}

}  // namespace
}  // namespace quav::session::service
