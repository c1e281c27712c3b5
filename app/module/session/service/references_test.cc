#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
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
    o.LingerNow = [] { return kLinger; };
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
  svc_->Shutdown(ShutdownReq("s1"));  // the shutdown count is now 1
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
  svc_->Shutdown(ShutdownReq("s1"));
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
  svc_->Shutdown(ShutdownReq("s2"));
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
  EXPECT_EQ(ServicePeer::Status(*svc_, kSession), api::SessionStatus::READY);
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
  svc_->Shutdown(ShutdownReq("s1"));  // drops the hold; the process outlives the polite stop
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
  EXPECT_EQ(ServicePeer::Status(*svc_, broken), api::SessionStatus::ERROR);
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
      if (s != session && ServicePeer::Status(*svc_, s) == api::SessionStatus::STARTING) {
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
  svc_->Shutdown(ShutdownReq("s1", first));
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

// ---- the Agents of sessions: pending renames carried over, Agents given ----

// The agent module as the session service sees it: pending renames in id order, the references
// it lends, and the reads and finishes counted so that a test waits for them.
class FakeAgents : public AgentReferences {
 public:
  std::function<void()> HoldReferences() override {
    held.fetch_add(1);
    return [this] { held.fetch_sub(1); };
  }
  std::vector<workboard::AgentRename> PendingAgentRenames(int64_t after, int64_t limit) override {
    std::lock_guard lock(mu_);
    ++reads_;
    afters_.push_back(after);
    changed_.notify_all();
    if (reads_ == fail_at_ || failing_ > 0) {
      if (failing_ > 0) --failing_;
      throw base::Error("agent: the pending renames cannot be read");
    }
    std::vector<workboard::AgentRename> out;
    for (const workboard::AgentRename& r : pending_) {
      if (r.ID > after && static_cast<int64_t>(out.size()) < limit) out.push_back(r);
    }
    return out;
  }
  void FinishAgentRename(int64_t id) override {
    if (on_finish) on_finish(id);
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [&](const workboard::AgentRename& r) { return r.ID == id; });
    finished_.push_back(id);
    changed_.notify_all();
  }

  int64_t Add(const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    pending_.push_back(workboard::AgentRename{++last_, from, to});
    return last_;
  }
  // The nth read from the first one on fails; or the next n reads.
  void FailRead(int nth) {
    std::lock_guard lock(mu_);
    fail_at_ = nth;
  }
  void FailNext(int n) {
    std::lock_guard lock(mu_);
    failing_ = n;
  }
  // Takes the `after` of every read so far, and forgets them.
  std::vector<int64_t> TakeAfters() {
    std::lock_guard lock(mu_);
    return std::exchange(afters_, {});
  }
  std::vector<int64_t> Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Until at least n reads (or n finishes) happened; false after 10 s.
  bool AwaitReads(int n) {
    return Await([&] { return reads_ >= n; });
  }
  bool AwaitFinished(size_t n) {
    return Await([&] { return finished_.size() >= n; });
  }

  std::atomic<int> held{0};
  // Called as a rename is finished (set before the service starts).
  std::function<void(int64_t)> on_finish;

 private:
  bool Await(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<workboard::AgentRename> pending_;
  int64_t last_ = 0;
  int reads_ = 0;
  int fail_at_ = 0;
  int failing_ = 0;
  std::vector<int64_t> afters_;
  std::vector<int64_t> finished_;
};

class AgentRenamesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
  }
  static std::string IdOf(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "se_%032x", n);
    return id;
  }
  // A session of the Agent (none for ""), created `n` ms after the clock's start.
  void AddOf(int n, const std::string& agent, const std::string& workdir = "/w",
             const std::string& purpose = "", const std::string& origin = model::kOriginLive) {
    st_->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = IdOf(n);
      s.ProjectID = "p";
      s.Title = "t";
      s.Harness = "echo";
      s.State = model::State::kActive;
      s.Version = 1;
      s.Workdir = workdir;
      s.Purpose = purpose;
      s.Origin = origin;
      s.AgentName = agent;
      s.CreatedAt = s.UpdatedAt = base::FromUnixMilli(1'700'000'000'000 + n);
      dal::InsertSession(tx, s);
    });
  }
  model::Session Row(int n) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, IdOf(n)); });
    EXPECT_TRUE(s) << IdOf(n);
    return s.value_or(model::Session{});
  }
  int64_t Named(const std::string& agent) {
    int64_t n = 0;
    st_->Read([&](store::Tx& tx) {
      tx.Query("SELECT count(*) FROM session_session WHERE agent_name = ?", {agent},
               [&](const store::Row& row) { n = row.Int64(0); });
    });
    return n;
  }
  Options AgentOpts() {
    Options o = Opts(&clock_);
    o.AgentReferences = &agents_;
    return o;
  }
  // The service, once its construction's drain and the loop's first one read the renames.
  void NewSettled(Options o) {
    svc_ = Service::New(st_.get(), std::move(o));
    ASSERT_TRUE(agents_.AwaitReads(2)) << "the rename loop never drained";
    agents_.TakeAfters();
  }

  FakeAgents agents_;
};

// 250 sessions of a renamed Agent are renamed 100, 100 and 50 a commit, the session list is
// published after each, and the rename is finished only once a batch found none left.
TEST_F(AgentRenamesTest, ARenameMovesItsSessionsAHundredAtATime) {
  for (int n = 0; n < 250; ++n) AddOf(n, "ada");
  AddOf(900, "other");
  std::vector<int64_t> published;  // sessions of the new name at each publish
  size_t published_at_finish = 0;
  agents_.on_finish = [&](int64_t) { published_at_finish = published.size(); };
  NewSettled(AgentOpts());
  ServicePeer::OnAgentNames(*svc_, [&] { published.push_back(Named("bea")); });
  const int64_t id = agents_.Add("ada", "bea");
  const int64_t changes = svc_->statuses().StatusCount();
  const int64_t wakes = ServicePeer::UploadWakes(*svc_);

  ServicePeer::DrainAgentRenames(*svc_, base::Context());
  EXPECT_EQ(published, (std::vector<int64_t>{100, 200, 250}));
  EXPECT_EQ(published_at_finish, 3u) << "finished after the last batch";
  EXPECT_EQ(agents_.Finished(), std::vector<int64_t>{id});
  EXPECT_EQ(agents_.TakeAfters(), (std::vector<int64_t>{0, 0})) << "read from the start again";
  EXPECT_EQ(ServicePeer::UploadWakes(*svc_) - wakes, 3);
  std::vector<std::string> moved = svc_->statuses().movedSince(changes).first;
  EXPECT_EQ(moved.size(), 250u);
  EXPECT_EQ(std::count(moved.begin(), moved.end(), IdOf(900)), 0);
  for (int n : {0, 249}) {
    model::Session s = Row(n);
    EXPECT_EQ(s.AgentName, "bea");
    EXPECT_EQ(s.Version, 2u);
    EXPECT_EQ(s.UpdatedAt, clock_.Now());
  }
  EXPECT_EQ(Row(900).AgentName, "other");
  EXPECT_EQ(Row(900).Version, 1u);
}

// Renames pending as the service starts are carried over before it answers, in id order: a
// chain ends at its last name.
TEST_F(AgentRenamesTest, RenamesPendingAtStartAreCarriedOverInOrder) {
  AddOf(1, "a");
  AddOf(2, "a");
  AddOf(3, "b");
  const int64_t first = agents_.Add("a", "b");
  const int64_t second = agents_.Add("b", "c");
  svc_ = Service::New(st_.get(), AgentOpts());
  EXPECT_EQ(agents_.Finished(), (std::vector<int64_t>{first, second}));
  EXPECT_EQ(Named("c"), 3);
  EXPECT_EQ(Named("a") + Named("b"), 0);
}

TEST_F(AgentRenamesTest, AFailedDrainAtStartFailsTheConstruction) {
  AddOf(1, "a");
  agents_.Add("a", "b");
  agents_.FailRead(1);
  std::exception_ptr e = base::Thrown([&] { svc_ = Service::New(st_.get(), AgentOpts()); });
  EXPECT_EQ(base::TextOf(e), "agent: the pending renames cannot be read");
  EXPECT_FALSE(svc_);
  EXPECT_EQ(Row(1).AgentName, "a");
}

// The loop takes the agents-moved signal before each drain and drains again when it fires.
TEST_F(AgentRenamesTest, TheLoopDrainsAgainWhenTheAgentsMove) {
  AddOf(1, "ada");
  std::mutex mu;  // guards moved
  auto moved = std::make_shared<base::Signal>();
  Options o = AgentOpts();
  o.AgentsMoved = [&]() -> std::shared_ptr<const base::Signal> {
    std::lock_guard lock(mu);
    return moved;
  };
  NewSettled(std::move(o));
  const int64_t id = agents_.Add("ada", "bea");
  std::shared_ptr<base::Signal> fired;
  {
    std::lock_guard lock(mu);
    fired = std::exchange(moved, std::make_shared<base::Signal>());
  }
  fired->Notify();
  ASSERT_TRUE(agents_.AwaitFinished(1)) << "the loop never drained again";
  EXPECT_EQ(agents_.Finished(), std::vector<int64_t>{id});
  EXPECT_EQ(Row(1).AgentName, "bea");
}

// A drain of the loop that fails is logged and tried again after the shorter of the service's
// time limit and 5 s.
TEST_F(AgentRenamesTest, AFailedDrainOfTheLoopIsTriedAgainSoon) {
  struct Case {
    std::string name;
    base::Duration timeout, pause;
  };
  const std::vector<Case> cases = {
      {"the default limit", base::Duration::zero(), 5 * base::kSecond},
      {"a shorter limit", 2 * base::kSecond, 2 * base::kSecond},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    FakeAgents agents;
    AddOf(++n, "ada");
    agents.FailRead(2);  // the loop's first drain
    Options o = Opts(&clock_);
    o.AgentReferences = &agents;
    o.Timeout = c.timeout;
    svc_ = Service::New(st_.get(), std::move(o));
    clock_.AwaitDeadline(base::Later(clock_.Steady(), c.pause));
    EXPECT_THAT(Log(), testing::HasSubstr("Agent rename references remain pending"));
    const int64_t id = agents.Add("ada", "bea");
    clock_.Advance(c.pause);
    ASSERT_TRUE(agents.AwaitFinished(1));
    EXPECT_EQ(agents.Finished(), std::vector<int64_t>{id});
    EXPECT_EQ(Row(n).AgentName, "bea");
    svc_.reset();
  }
}

// The new name of an Agent whose rename is pending, read a page of 100 after another; a start
// of a session of an Agent that is gone tells of the rename.
TEST_F(AgentRenamesTest, TheNewNameOfAPendingRename) {
  Options o = AgentOpts();
  o.Mode = [](const std::string&) { return std::string(); };  // no Agent is on this device
  NewSettled(std::move(o));
  for (int i = 0; i < 150; ++i) agents_.Add("n" + std::to_string(i), "x" + std::to_string(i));
  struct Case {
    std::string name, target;
    std::vector<int64_t> afters;
  };
  const std::vector<Case> cases = {
      {"n3", "x3", {0}},
      {"n149", "x149", {0, 100}},
      {"zed", "", {0, 100}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServicePeer::AgentRenameTarget(*svc_, c.name), c.target) << c.name;
    EXPECT_EQ(agents_.TakeAfters(), c.afters) << c.name;
  }
  agents_.FailNext(1);
  EXPECT_TRUE(base::Thrown([&] { ServicePeer::AgentRenameTarget(*svc_, "n3"); }));

  struct Start {
    std::string agent;
    bool unreadable;
    std::string key;
  };
  const std::vector<Start> starts = {
      {"n149", false, "session.agent_was_renamed_session_references"},
      {"zed", false, "session.agent_gone_from_device_make"},
      {"n3", true, "session.could_not_read_pending_agent"},
  };
  int n = 0;
  for (const Start& c : starts) {
    AddOf(++n, c.agent, root_);
    if (c.unreadable) agents_.FailNext(1);
    std::exception_ptr e = base::Thrown([&] { svc_->Start(StartReq("s" + c.agent, IdOf(n))); });
    EXPECT_EQ(KeyOf(e), c.key) << c.agent;
  }
}

// Without the agent module no rename work runs and holding the references holds nothing.
TEST_F(AgentRenamesTest, WithoutTheAgentModule) {
  AddOf(1, "ada");
  AddOf(2, "");
  NewService(&clock_);
  std::stop_source stop;
  base::Signal returned;
  std::thread loop([&] {
    ServicePeer::RunAgentRenames(*svc_, stop.get_token());
    returned.Notify();
  });
  const bool at_once = returned.Wait(base::Context().WithTimeout(10 * base::kSecond));
  stop.request_stop();
  loop.join();
  EXPECT_TRUE(at_once) << "the loop ran without the agent module";
  ServicePeer::HoldAgentReferences (*svc_)();
  EXPECT_EQ(ServicePeer::AgentRenameTarget(*svc_, "ada"), "");
  EXPECT_TRUE(svc_->GiveAgents().empty());
  EXPECT_EQ(Row(2).AgentName, "");
}

// Sessions with no Agent get the Agent of their folder and harness: a pair whose Agent cannot
// be had is a failure text and the others go on; the host's own and imported sessions never
// get one.
TEST_F(AgentRenamesTest, GiveAgentsGivesEachFolderItsAgent) {
  AddOf(1, "", "/a");
  AddOf(2, "", "/a");
  AddOf(3, "", "/b");
  AddOf(4, "", "/c", "", model::kOriginImported);
  AddOf(5, "", "/d", "secretary");
  AddOf(6, "old", "/a");
  std::vector<std::string> asked;
  int held_while_asked = -1;
  Options o = AgentOpts();
  o.AgentFor = [&](const base::Context&, const std::string& folder, const std::string& harness) {
    asked.push_back(folder + " " + harness);
    held_while_asked = agents_.held.load();
    if (folder == "/b") throw fail::SessionNotFolder(folder);
    return std::string("ada");
  };
  NewSettled(std::move(o));
  int published = 0;
  ServicePeer::OnAgentNames(*svc_, [&] { ++published; });
  const std::string failed = "/b on echo: " + fail::SessionNotFolder("/b").Message();

  EXPECT_EQ(svc_->GiveAgents(), std::vector<std::string>{failed});
  EXPECT_EQ(asked, (std::vector<std::string>{"/a echo", "/b echo"}));
  EXPECT_EQ(held_while_asked, 1);
  EXPECT_EQ(agents_.held.load(), 0) << "released on the way out";
  EXPECT_EQ(published, 1);
  for (int n : {1, 2}) {
    model::Session s = Row(n);
    EXPECT_EQ(s.AgentName, "ada");
    EXPECT_EQ(s.Version, 2u);
    EXPECT_EQ(s.UpdatedAt, base::FromUnixMilli(1'700'000'000'000 + n)) << "left as it was";
  }
  for (int n : {3, 4, 5}) EXPECT_EQ(Row(n).AgentName, "") << n;
  EXPECT_EQ(Row(6).AgentName, "old");
  EXPECT_EQ(Row(6).Version, 1u);

  // Only the failing pair is left; no Agent given, nothing published.
  asked.clear();
  EXPECT_EQ(svc_->GiveAgents(), std::vector<std::string>{failed});
  EXPECT_EQ(asked, std::vector<std::string>{"/b echo"});
  EXPECT_EQ(published, 1);
}

}  // namespace
}  // namespace quav::session::service
