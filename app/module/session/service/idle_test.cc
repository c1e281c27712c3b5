/*
 * Drives restarts, session locks and launch fingerprints through a service built on the fixture's
 * store, with a harness table that can be altered while a run lives. A typical test starts the
 * launcher, adds a session, replaces the service through NewIdleService and waits for a run at its
 * prompt. It then changes one input, asks for a restart, and checks both the error and the stored
 * run, since a refusal must leave the run live. Tests of waiting callers hold a session's lock
 * themselves, so that threads queue behind it in a known state. The last test calls the
 * fingerprint function directly and starts no run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/module/session/dal/held.h"
#include "app/module/session/service/service_testing.h"
#include "base/build_tree_testing.h"
#include "base/file.h"

namespace quav::session::service {
namespace {

using ::testing::HasSubstr;

// The echo harness with a command and variables a test may change.
class ChangingHarness : public harness::Table {
 public:
  std::string Default() override { return "echo"; }
  // The table is built anew under the lock at every call, so a change made through Set, Break or
  // Adapter shows at the next listing without a new service.
  std::vector<harness::Info> List(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (broken_) throw base::Error("the harness table cannot be read");
    harness::Info i;
    // The name stays echo whichever adapter is set, which is why the refusals of the mode test
    // speak of harness echo although its runs use the keeper adapter.
    i.Name = "echo";
    i.Adapter = adapter_;
    i.Program = FAKE_HARNESS;
    i.Env = env_;
    i.Available = true;
    return {i};
  }
  // Replaces the whole map rather than adding to it, so Set({}) takes away what an earlier call
  // put in.
  void Set(harness::StringMap env) {
    std::lock_guard lock(mu_);
    env_ = std::move(env);
  }
  void Break(bool broken) {
    std::lock_guard lock(mu_);
    broken_ = broken;
  }
  void Adapter(std::string name) {
    std::lock_guard lock(mu_);
    adapter_ = std::move(name);
  }

 private:
  std::mutex mu_;  // guards env_, broken_ and adapter_
  std::string adapter_ = "echo";
  harness::StringMap env_;
  bool broken_ = false;
};

// The echo agent, keeping the mode its conversation began in.
class ModeKeeping : public harness::echo::Adapter {
 public:
  // Starts from the echo adapter's own features and turns on ModeKept alone, so a difference in a
  // restart's outcome comes from that one feature.
  harness::Features Features() override {
    harness::Features f = harness::echo::Adapter::Features();
    f.ModeKept = true;
    return f;
  }
};

class IdleTest : public ServiceTest {
 protected:
  // Replaces svc_ with a service whose options point at changing_ and read secretary_mode_ when
  // Assist is called. What a test changes later therefore reaches the service already built.
  void NewIdleService() {
    Options o = Opts();
    o.Harnesses = &changing_;
    o.Assist = [this](const model::Session&) {
      std::lock_guard lock(mode_mu_);
      harness::Assist a;
      a.Mode = secretary_mode_;
      // The choices are present even when no mode was set: Mode is then the empty string, which
      // the mode test uses for the mode of a new chat.
      return std::optional<harness::Assist>(a);
    };
    svc_ = Service::New(st_.get(), std::move(o));
  }
  void SecretaryMode(std::string mode) {
    std::lock_guard lock(mode_mu_);
    secretary_mode_ = std::move(mode);
  }
  // Reads the current run's id from the store, not from the service's memory. It is empty while
  // the session has had no run; the session itself must exist, as the result is dereferenced.
  std::string CurrentOf(const std::string& session = kSession) {
    std::string id;
    st_->Read([&](store::Tx& tx) { id = dal::GetSession(tx, session)->RuntimeID; });
    return id;
  }
  static bool Ended(const model::Runtime& rt) { return !rt.Live(); }
  // Until n callers hold or wait for the session's lock (10 s at most).
  void AwaitUsers(const std::string& session, int n) {
    // The steady clock keeps the limit at ten seconds even if the system's time of day is changed
    // meanwhile.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The count includes the lock's holder: a test that holds the lock itself and waits for two
    // threads asks for 3.
    while (ServicePeer::LockUsers(*svc_, session) < n) {
      if (std::chrono::steady_clock::now() > limit) {
        // Records the failure and returns instead of throwing, so the caller still unlocks and
        // joins its threads. Leaving the test with a joinable std::thread would terminate the
        // whole program.
        ADD_FAILURE() << "fewer than " << n << " callers at the lock of " << session;
        return;
      }
      std::this_thread::yield();
    }
  }

  ChangingHarness changing_;
  std::mutex mode_mu_;  // guards secretary_mode_
  std::string secretary_mode_;
};

TEST_F(IdleTest, RestartOfAnIdleRunAndItsReplay) {
  StartLauncher();
  AddSession();
  NewIdleService();
  const std::string first = StartReady();
  // Stored by hand before the restart, so the second run has a conversation to go on with and the
  // check below can recognise it.
  st_->Commit([&](store::Tx& tx) { dal::SetHarnessConversation(tx, kSession, "conv-1"); });
  svc_->idleRestart().RestartIdle("idle-1", kSession, first);
  model::Runtime old = Await(first, Ended);
  EXPECT_TRUE(old.Stopped);
  // The intent tells this end apart from a plain shutdown, which Stopped alone would not.
  EXPECT_EQ(old.StopIntent, "restart");
  const std::string second = CurrentOf();
  ASSERT_NE(second, first);
  EXPECT_TRUE(Runtime(second).Live());
  // The new run went on with the stored conversation, which the echo harness reports back.
  Await(second,
        [](const model::Runtime& rt) { return rt.Readiness == model::Readiness::kAtPrompt; });
  std::string conversation;
  st_->Read([&](store::Tx& tx) { conversation = dal::HarnessConversation(tx, kSession); });
  EXPECT_EQ(conversation, "conv-1");
  // The same command again replays both steps and restarts nothing.
  svc_->idleRestart().RestartIdle("idle-1", kSession, first);
  // The replayed call still names the first run, which is no longer current. Under a new command
  // id that would be refused, as TwoRestartsOfOneRun shows, so the quiet success comes from the
  // stored receipts.
  EXPECT_EQ(CurrentOf(), second);
  EXPECT_FALSE(Runtime(second).Stopped);
  // Two rows are the ended run and its replacement; a replay that started another run would make
  // it 3.
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_runtime"), 2);
  EXPECT_EQ(ServicePeer::Locks(*svc_), 0u);
}

// Each refusal leaves the run as it is.
TEST_F(IdleTest, Refusals) {
  StartLauncher();
  AddSession();
  NewIdleService();
  const std::string id = StartReady();
  // Some cases change what the live run holds in memory, which no SQL statement reaches, so the
  // test keeps the run object itself.
  std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, id);
  ASSERT_TRUE(run);
  // One refusal: set brings about the obstacle and unset removes it. An empty function is skipped,
  // and an empty field or text is not compared.
  struct Case {
    std::string name;
    std::string command, session, runtime;
    std::function<void()> set, unset;
    std::string key, field, text;
  };
  auto exec = [&](std::string sql) {
    // The statement is captured by value because the closure runs later, in the loop, after exec's
    // own parameter is gone.
    return [this, sql] { st_->Commit([&](store::Tx& tx) { tx.Exec(sql); }); };
  };
  auto waiting = [&](bool on) {
    return [run, on] {
      // A stand-alone Wait object makes the run look as if a message were on its way; the pointer
      // is changed under sendMu, and null puts it back.
      std::lock_guard lock(run->sendMu);
      run->waiting = on ? std::make_shared<LiveRun::Wait>() : nullptr;
    };
  };
  auto background = [&](int64_t n) { return [run, n] { run->background = n; }; };
  // Copied before any case runs, because the case without a fingerprint clears the run's own and
  // needs this to restore it.
  const std::string fingerprint = run->startedOn;
  const std::string not_idle = "session.restart_not_idle";
  const std::vector<Case> cases = {
      {"malformed command id",
       "bad id",
       kSession,
       id,
       {},
       {},
       "common.must_1_128_characters_letters",
       "write_meta.command_id",
       ""},
      {"malformed session id",
       "c",
       "bad id",
       id,
       {},
       {},
       "common.must_1_128_characters_letters",
       "id",
       ""},
      {"malformed runtime id",
       "c",
       kSession,
       "bad id",
       {},
       {},
       "common.must_1_128_characters_letters",
       "runtime_id",
       ""},
      {"unknown session",
       "c",
       "se_00000000000000000000000000000009",
       id,
       {},
       {},
       "session.no_session_device",
       "",
       ""},
      {"another runtime",
       "c1",
       kSession,
       "rt_other",
       {},
       {},
       "session.runtime_not_session_s_current",
       "runtime_id",
       ""},
      {"a request is open", "c2", kSession, id,
       [&] {
         st_->Commit([&](store::Tx& tx) {
           model::Request q;
           q.ID = "rq_1";
           q.SessionID = kSession;
           q.RuntimeID = id;
           q.ExtID = "q1";
           q.Kind = "question";
           q.Text = "sure?";
           q.State = model::RequestState::kOpen;
           dal::InsertRequest(tx, q);
         });
       },
       exec("DELETE FROM session_request"), not_idle, "restart", "the agent waits on a request"},
      {"a message is held", "c3", kSession, id,
       [&] {
         st_->Commit([&](store::Tx& tx) {
           model::Held h;
           h.ID = "hm_1";
           h.SessionID = kSession;
           h.Text = "later";
           dal::InsertHeld(tx, h);
         });
       },
       exec("DELETE FROM session_held_message"), not_idle, "restart",
       "a message is held for the agent"},
      {"a session op is under way", "c4", kSession, id,
       exec("INSERT INTO session_op (server, account_id, op_id, session_id, seq, kind, state, "
            "at) VALUES ('s', 'a', 'op1', '" +
            std::string(kSession) + "', 1, 2, 3, 0)"),
       exec("DELETE FROM session_op"), not_idle, "restart",
       "a session op of the session is under way"},
      {"background work", "c5", kSession, id, background(1), background(0), not_idle, "restart",
       "the agent runs work in the background"},
      {"a message on its way", "c6", kSession, id, waiting(true), waiting(false),
       "session.wait_until_agent_idle_before", "restart", ""},
      {"the harness's variables changed", "c7", kSession, id,
       [&] {
         // The run started with no such variable, so a launch worked out now differs from the one
         // its fingerprint was made of.
         changing_.Set({{"NEW", "1"}});
       },
       [&] { changing_.Set({}); }, "session.run_left_would_not_start", "start",
       "the run is left as it is: it would not start again now: harness echo's command or "
       "variables, or the profile the run is laid over, changed since the run started, or "
       "cannot be told: what changed reaches its next start"},
      {"no fingerprint", "c8", kSession, id, [&] { run->startedOn.clear(); },
       [&] { run->startedOn = fingerprint; }, "session.run_left_would_not_start", "start", ""},
      {"the harness table unreadable", "c9", kSession, id, [&] { changing_.Break(true); },
       [&] { changing_.Break(false); }, "session.run_left_would_not_start", "start", ""},
  };
  for (const Case& c : cases) {
    if (c.set) c.set();
    // The error is caught here rather than let through, so unset still runs and the next case
    // meets its own obstacle alone. All cases share one run, which is why none may end it.
    std::exception_ptr e =
        base::Thrown([&] { svc_->idleRestart().RestartIdle(c.command, c.session, c.runtime); });
    if (c.unset) c.unset();
    EXPECT_EQ(KeyOf(e), c.key) << c.name;
    if (const auto* f = base::As<fail::Error>(e); f && !c.field.empty()) {
      EXPECT_EQ(f->Field(), c.field) << c.name;
    }
    if (!c.text.empty()) {
      EXPECT_EQ(base::As<fail::Error>(e)->Message(), c.text) << c.name;
    }
    model::Runtime rt = Runtime(id);
    EXPECT_TRUE(rt.Live()) << c.name;
    EXPECT_FALSE(rt.Stopped) << c.name;
  }

  // A busy agent, last: its turn goes on.
  Submit(id, "slowly 20s busy");
  // Without this wait the restart could find the agent still at its prompt and go ahead.
  Await(id, [](const model::Runtime& rt) { return rt.Readiness == model::Readiness::kBusy; });
  std::exception_ptr e =
      base::Thrown([&] { svc_->idleRestart().RestartIdle("c10", kSession, id); });
  EXPECT_EQ(KeyOf(e), not_idle);
  EXPECT_EQ(base::As<fail::Error>(e)->Message(), "the agent is not idle at its prompt");
  EXPECT_FALSE(Runtime(id).Stopped);
  EXPECT_EQ(CurrentOf(), id);
}

// A secretary whose harness keeps the mode its conversation began in is not restarted into
// another mode.
TEST_F(IdleTest, SecretaryModeKeptByItsConversation) {
  StartLauncher();
  // Registered before a run starts, as the table is about to name this adapter for echo.
  adapters_.Register("keeper", std::make_shared<ModeKeeping>());
  changing_.Adapter("keeper");
  struct Case {
    std::string began, now, text;
  };
  const std::vector<Case> cases = {
      {"ask", "bypass",
       "the secretary's conversation began in ask, which harness echo keeps, and secretary.mode "
       "is now bypass"},
      {"", "bypass",
       "the secretary's conversation began in the mode of a new chat, which harness echo keeps, "
       "and secretary.mode is now bypass"},
  };
  NewIdleService();
  int n = 0;
  for (const Case& c : cases) {
    // Gives each case its own session: the first id ends in 200 and the second in 201, both padded
    // with zeros to 32 hexadecimal digits. Command ids built from it differ as well.
    const std::string id = fmt::format("se_{:032x}", 0x200 + n++);
    AddSession(id, model::State::kActive, "echo", std::nullopt, "secretary");
    // Must come before the start, since the run takes its mode from the choices in force then.
    SecretaryMode(c.began);
    api::StartSessionResult started = svc_->runEngine().Start(StartReq("start-" + id, id));
    const std::string rt = started.Runtime->ID;
    // Waits for a ready run at its prompt, so the refusal below is about the mode and not about an
    // agent that is not idle.
    Await(rt, [](const model::Runtime& x) {
      return x.State == model::RuntimeState::kReady && x.Readiness == model::Readiness::kAtPrompt;
    });
    EXPECT_EQ(Runtime(rt).Mode, c.began);
    st_->Commit([&](store::Tx& tx) { dal::SetHarnessConversation(tx, id, "conv-" + id); });
    SecretaryMode(c.now);
    std::exception_ptr e =
        base::Thrown([&] { svc_->idleRestart().RestartIdle("idle-" + id, id, rt); });
    EXPECT_EQ(KeyOf(e), "session.run_left_would_not_start") << c.began;
    EXPECT_EQ(base::As<fail::Error>(e)->Message(),
              "the run is left as it is: it would not start again now: " + c.text);
    EXPECT_FALSE(Runtime(rt).Stopped);
    // In the mode it began in, the restart goes ahead.
    SecretaryMode(c.began);
    // The command id is new but the runtime is the same: the refusal left that run current, so it
    // can still be restarted.
    EXPECT_NO_THROW(svc_->idleRestart().RestartIdle("idle2-" + id, id, rt)) << c.began;
    EXPECT_EQ(Await(rt, Ended).StopIntent, "restart");
  }
}

// Two restarts of one run with different command ids: the second waits for the first's lock
// and then finds the run replaced.
TEST_F(IdleTest, TwoRestartsOfOneRun) {
  StartLauncher();
  AddSession();
  NewIdleService();
  const std::string first = StartReady();
  // Holding the lock before the threads start makes both restarts queue, instead of one perhaps
  // finishing before the other begins.
  std::function<void()> unlock = ServicePeer::Lock(*svc_, kSession);
  std::exception_ptr a, b;
  std::thread one(
      [&] { a = base::Thrown([&] { svc_->idleRestart().RestartIdle("r1", kSession, first); }); });
  std::thread two(
      [&] { b = base::Thrown([&] { svc_->idleRestart().RestartIdle("r2", kSession, first); }); });
  // Both wait behind the lock the test holds.
  AwaitUsers(kSession, 3);
  unlock();
  one.join();
  two.join();
  // Either thread may get the lock first, so which one is refused is not fixed. Sorting puts the
  // empty key of the successful one first in both outcomes.
  std::vector<std::string> keys{a ? KeyOf(a) : "", b ? KeyOf(b) : ""};
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"", "session.runtime_not_session_s_current"}));
  EXPECT_EQ(Count(*st_, "SELECT count(*) FROM session_runtime"), 2);
  EXPECT_EQ(ServicePeer::Locks(*svc_), 0u);
}

// Operations of one session wait for each other; those of two sessions do not.
TEST_F(IdleTest, PerSessionLocks) {
  StartLauncher();
  const std::string other = "se_00000000000000000000000000000002";
  AddSession();
  AddSession(other);
  NewIdleService();
  api::OpenSessionRequest open_one, open_other;
  open_one.WriteMeta = std::make_shared<api::WriteMeta>();
  open_one.WriteMeta->CommandID = "o1";
  open_one.ID = kSession;
  open_other = open_one;
  // Copying the request copied only the shared pointer to its WriteMeta. Without a new object,
  // setting o2 here would also change the command id of open_one.
  open_other.WriteMeta = std::make_shared<api::WriteMeta>();
  open_other.WriteMeta->CommandID = "o2";
  open_other.ID = other;

  std::function<void()> unlock = ServicePeer::Lock(*svc_, kSession);
  api::OpenSessionResult r;
  std::thread opening([&] { r = svc_->openings().Open(open_one); });
  AwaitUsers(kSession, 2);
  // The other session opens meanwhile; this one has not got past its lock.
  EXPECT_NO_THROW(svc_->openings().Open(open_other));
  // Still empty, so the waiting Open has stored no run for its session, although the other
  // session's Open has returned.
  EXPECT_TRUE(CurrentOf().empty());
  unlock();
  opening.join();
  // Fatal on failure, because the next line dereferences both pointers. The result is read after
  // the join, when the thread has finished writing it.
  ASSERT_TRUE(r.Summary && r.Summary->Runtime);
  EXPECT_EQ(CurrentOf(), r.Summary->Runtime->ID);
  EXPECT_EQ(ServicePeer::Locks(*svc_), 0u);
}

// The fingerprint of a launch: the same inputs give the same digest; any change of the program,
// its arguments, its environment or the profile (its settings file too) gives another.
TEST_F(IdleTest, StartedOnTellsWhatARunStartsOn) {
  const std::string settings = root_ + "/settings.json";
  base::WriteFileAtomic(settings, "{\"a\":1}");
  harness::Profile p;
  p.Name = "work";
  p.SettingsPath = settings;
  p.Settings = {{"k", "1"}};
  p.Env = {{"KEY", "v"}};
  const std::string base = StartedOn("/bin/agent", {"--x"}, {{"A", "1"}, {"B", "2"}}, p);
  ASSERT_EQ(base.size(), 64u);
  // The same variables in another order give the same digest, so a harness listing them
  // differently does not block a restart.
  EXPECT_EQ(StartedOn("/bin/agent", {"--x"}, {{"B", "2"}, {"A", "1"}}, p), base);

  // Each copy departs from p in one part, so a digest equal to base names the part that was left
  // out.
  harness::Profile renamed = p, other_env = p, other_config = p;
  renamed.Name = "home";
  other_env.Env["KEY"] = "w";
  other_config.Config = {{"c", "true"}};
  struct Case {
    std::string name;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"program", StartedOn("/bin/other", {"--x"}, {{"A", "1"}, {"B", "2"}}, p)},
      {"arguments", StartedOn("/bin/agent", {"--y"}, {{"A", "1"}, {"B", "2"}}, p)},
      {"environment", StartedOn("/bin/agent", {"--x"}, {{"A", "1"}}, p)},
      {"no profile", StartedOn("/bin/agent", {"--x"}, {{"A", "1"}, {"B", "2"}}, std::nullopt)},
      {"profile name", StartedOn("/bin/agent", {"--x"}, {{"A", "1"}, {"B", "2"}}, renamed)},
      {"profile variables", StartedOn("/bin/agent", {"--x"}, {{"A", "1"}, {"B", "2"}}, other_env)},
      {"profile configuration",
       StartedOn("/bin/agent", {"--x"}, {{"A", "1"}, {"B", "2"}}, other_config)},
  };
  for (const Case& c : cases) EXPECT_NE(c.digest, base) << c.name;
  // The path stays the same and the content alone changes, so the digest must cover what the file
  // holds. This comes after the cases above: rewritten earlier, the file would make them differ
  // from base by itself.
  base::WriteFileAtomic(settings, "{\"a\":2}");
  EXPECT_NE(StartedOn("/bin/agent", {"--x"}, {{"A", "1"}, {"B", "2"}}, p), base) << "settings file";
  // What cannot be read or encoded gives the empty fingerprint, which matches nothing.
  harness::Profile missing = p;
  missing.SettingsPath = root_ + "/missing.json";
  EXPECT_EQ(StartedOn("/bin/agent", {}, {}, missing), "");
  // The byte 0xFF occurs nowhere in valid UTF-8, so this program path is the input that cannot be
  // encoded.
  EXPECT_EQ(StartedOn("/bin/\xff", {}, {}, std::nullopt), "");
}

}  // namespace
}  // namespace quav::session::service
