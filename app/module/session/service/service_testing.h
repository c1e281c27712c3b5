// The session service's test fixture: a real store in a temporary folder, the pipes launcher
// running the stand-in harness program, and the echo adapter; and the helper through which tests
// take the run engine's steps.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/dal/request.h"
#include "app/module/session/dal/runtime.h"
#include "app/module/session/dal/session.h"
#include "app/module/session/dal/turn.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/references_testing.h"
#include "app/module/session/service/service.h"
#include "app/module/session/service/workspace.h"
#include "app/module/session/settings.h"
#include "app/port/testing/agent.h"
#include "app/port/testing/module_settings.h"
#include "base/build_tree_testing.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/first_signal.h"
#include "base/temp_dir.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

// The run engine's steps that the tests take, by short names.
class ServicePeer {
 public:
  static std::shared_ptr<LiveRun> Run(Service& s, const std::string& runtime_id) {
    return s.runOf(runtime_id);
  }
  static size_t Runs(Service& s) { return s.runEngine().filedRuns(); }
  static void OnBatch(Service& s, std::function<void(const std::vector<harness::Observation>&)> f) {
    s.conversation().onBatch(std::move(f));
  }
  static void OnObserve(Service& s, std::function<void(const launcher::Event&)> f) {
    s.launcherEvents().onEvent(std::move(f));
  }
  static void Adopt(Service& s, const std::string& id, std::shared_ptr<LiveRun> run) {
    s.runEngine().adopt(id, std::move(run));
  }
  static void File(Service& s, const std::string& id, std::shared_ptr<LiveRun> run) {
    s.runEngine().file(id, std::move(run));
  }
  // Both overloads pass std::nullopt as the first argument. This one hands over a single event,
  // while the one below gives the whole vector to one call, so a test can choose whether events
  // arrive singly or as a batch.
  static void Observe(Service& s, const launcher::Event& e) {
    s.launcherEvents().observe(std::nullopt, e);
  }
  static void Observe(Service& s, const std::vector<launcher::Event>& events) {
    s.launcherEvents().observe(std::nullopt, events);
  }
  // The launcher's exit event as the run engine applies it to the runtime row.
  static void Exited(Service& s, store::Tx& tx, model::Runtime& rt,
                     const std::optional<launcher::ErrorTail>& tail, const model::Session& ss) {
    // The time comes from the service's own clock, so a test on a fake clock gets that clock's
    // time here. The caller supplies the open transaction and the rows.
    s.launcherEvents().exited(tx, rt, tail, s.now(), ss);
  }
  static void GiveInput(Service& s, const std::string& id, const std::function<void()>& f) {
    s.giveInput(id, f);
  }
  static void GiveClosing(Service& s, const std::string& id, const std::function<void()>& f) {
    s.runEngine().giveClosing(id, f);
  }
  static void MarkClosing(Service& s, const std::string& id, bool c) {
    s.runEngine().markClosing(id, c);
  }
  static void Fence(Service& s, const std::string& id) {
    // The shared pointer is declared before the lock, so on return the mutex is released first and
    // the fence reference is dropped after it. The other order could destroy a mutex that is still
    // held.
    std::shared_ptr<InputFence> f = s.runEngine().inputFence(id);
    std::lock_guard lock(f->mu);
    f->stopped = true;
  }
  static void InputAllowed(Service& s, const std::string& id) { s.inputAllowed(id); }
  static api::SessionStatus Status(Service& s, store::Store& st, const std::string& session) {
    api::SessionStatus out{};
    // The session row, its current runtime and the status are all read in one transaction, so the
    // status is worked out from rows that belong together. Only the first half of the pair is
    // kept.
    st.Read([&](store::Tx& tx) {
      model::Session row = s.load(tx, session);
      std::optional<model::Runtime> rt = s.current(tx, row);
      out = s.statuses().status(tx, row, rt).first;
    });
    return out;
  }
  static api::ShutdownSessionResult Shutdown(Service& s, const api::ShutdownSessionRequest& req,
                                             const std::string& service, bool settings_change) {
    return s.runEngine().shutdown(req, service, settings_change);
  }
  static int64_t UploadWakes(Service& s) { return s.reports().uploadWakes(); }
  // The background jobs the runtime shows (packing).
  static std::optional<int32_t> BackgroundOf(Service& s, const model::Runtime& rt) {
    return s.packing().backgroundOf(rt);
  }
  // How the session's next run starts on a forked conversation.
  static std::optional<harness::Fork> ForkStart(Service& s, store::Store& st,
                                                const std::string& session) {
    std::optional<harness::Fork> out;
    st.Read([&](store::Tx& tx) {
      model::Session row = s.load(tx, session);
      // The adapter is looked up by the harness named in the session's row, so the session must
      // use a harness whose adapter the fixture has registered.
      out = s.runEngine().forkStart(tx, s.adapterOf(row.Harness), row);
    });
    return out;
  }
  static std::optional<diag::Diagnostics::Snapshot> Diag(Service& s, const std::string& session,
                                                         const std::string& runtime) {
    return s.diagnostics().Of(session, runtime);
  }
  static std::shared_ptr<harness::LineChannel> Channel(Service& s, const std::string& id,
                                                       std::shared_ptr<Gate> gate) {
    return s.runEngine().lineChannel(id, std::move(gate));
  }

  // ---- opening, idle restart ----
  static api::OpenSessionResult Open(Service& s, const api::OpenSessionRequest& req,
                                     const api::SessionReference* hold, bool want) {
    return s.openings().open(req, hold, want);
  }
  static std::function<void()> Lock(Service& s, const std::string& session) {
    return s.lockSession(session);
  }
  // Callers holding or waiting for the session's lock.
  static int LockUsers(Service& s, const std::string& session) { return s.lockUsers(session); }
  static size_t Locks(Service& s) { return s.lockedSessions(); }

  // ---- Agents of sessions ----
  static std::function<void()> HoldAgentReferences(Service& s) { return s.holdAgentReferences(); }
};

// The id that the helpers below fall back on. A test with one session can call AddSession(),
// StartReq(), SendReq() or Turns() without naming it.
inline constexpr char kSession[] = "se_00000000000000000000000000000001";

// One configured harness, "echo", run by the echo adapter.
class OneHarness : public harness::Table {
 public:
  // This name has to agree in four places: here, in List(), in the adapter registered by SetUp(),
  // and in the launcher's Harnesses map filled by StartLauncher(). Changing one alone breaks the
  // link between them.
  std::string Default() override { return "echo"; }
  std::vector<harness::Info> List(const base::Context&) override {
    harness::Info i;
    i.Name = "echo";
    i.Adapter = "echo";
    i.Program = FAKE_HARNESS;
    // Set outright, with no look at the disk, so the harness counts as available even in tests
    // that never start a launcher.
    i.Available = true;
    return {i};
  }
};

// A run whose observations the test queues itself.
class QueuedRun : public harness::Run {
 public:
  // Public and shared: the test puts observations in here while receivers made by Observations()
  // read from the same stream. The shared pointer lets the test keep the stream beyond the run's
  // life.
  std::shared_ptr<harness::Stream<harness::Observation>> q =
      std::make_shared<harness::Stream<harness::Observation>>(1024);
  std::vector<std::string> Args() override { return {}; }
  void Close() override { q->Close(); }
  harness::StringMap Env() override { return {}; }
  // Each call wraps the same stream in a new receiver, so two receivers would draw on one source
  // and not each get a copy.
  harness::Receiver<harness::Observation> Observations() override {
    return harness::Receiver<harness::Observation>(q);
  }
  // Answers and inputs are dropped here and in Submit() below. Nothing happens in reply to them
  // unless the test queues the observation that a harness would have produced.
  void Respond(const base::Context&, const std::string&, const harness::Answer&) override {}
  void Submit(const base::Context&, const harness::Input&) override {}
  std::vector<std::string> Unset() override { return {}; }
};

// A run that passes every call on to another one; tests derive from it to add a capability.
class ForwardingRun : public harness::Run {
 public:
  // The inner run must not be null, because every method calls through it unchecked. Shared
  // ownership keeps it alive as long as this wrapper.
  explicit ForwardingRun(std::shared_ptr<harness::Run> inner) : inner_(std::move(inner)) {}
  std::vector<std::string> Args() override { return inner_->Args(); }
  void Close() override { inner_->Close(); }
  harness::StringMap Env() override { return inner_->Env(); }
  harness::Receiver<harness::Observation> Observations() override { return inner_->Observations(); }
  void Respond(const base::Context& ctx, const std::string& id, const harness::Answer& a) override {
    inner_->Respond(ctx, id, a);
  }
  void Submit(const base::Context& ctx, const harness::Input& in) override {
    inner_->Submit(ctx, in);
  }
  std::vector<std::string> Unset() override { return inner_->Unset(); }

 protected:
  std::shared_ptr<harness::Run> inner_;
};

// A message to send to the session under the command id.
inline api::SendMessageRequest SendReq(const std::string& command, const std::string& text,
                                       const std::string& session = kSession) {
  api::SendMessageRequest r;
  // WriteMeta is a pointer, so it needs an object before the command id can be set. The request
  // builders of the fixtures do the same.
  r.WriteMeta = std::make_shared<api::WriteMeta>();
  r.WriteMeta->CommandID = command;
  r.ID = session;
  r.Text = text;
  return r;
}

inline std::string KeyOf(const std::exception_ptr& e) {
  const auto* f = base::As<fail::Error>(e);
  // An error of another type yields its text inside "<untyped: ...>" and not an empty string, so a
  // failed comparison with an expected key shows what was really thrown.
  return f ? f->Key() : "<untyped: " + base::TextOf(e) + ">";
}

// SetUp() prepares only the store and the adapter. A test then usually calls AddSession(),
// StartLauncher() and NewService(), with the launcher before the service, and StartReady() once
// all three are in place.
class ServiceTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
    // The session tables must exist before AddSession() and the other helpers write rows straight
    // into them.
    st_->Migrate(dbschema::session::kService, dbschema::session::Steps());
    adapters_.Register("echo", std::make_shared<harness::echo::Adapter>());
  }
  // A fake face that lives as long as the test.
  template <class Fake, class... Args>
  Fake* Keep(Args&&... args) {
    // The vector holds shared_ptr<void>, yet each fake is still destroyed as its own type, since
    // the shared pointer remembers the deleter. The raw pointer returned stays valid after
    // TearDown(), which leaves fakes_ alone.
    auto fake = std::make_shared<Fake>(std::forward<Args>(args)...);
    fakes_.push_back(fake);
    return fake.get();
  }
  port::testing::FakeSessionAgents* Hosted(port::testing::FakeSessionAgents::Lookup agent,
                                           port::testing::FakeSessionAgents::Giver agent_for = {}) {
    return Keep<port::testing::FakeSessionAgents>(std::move(agent), std::move(agent_for));
  }
  void TearDown() override {
    // The service goes first because it was given raw pointers to the launcher and the store.
    // Resetting it here, and not leaving it to member destruction, also matters for its callbacks:
    // they use log_, turn_ended_ and CrudTest's agents_, which would all be destroyed before svc_.
    svc_.reset();
    launcher_.reset();
    st_.reset();
  }

  // The pipes launcher running the fake harness program with these arguments.
  void StartLauncher(std::vector<std::string> args = {},
                     base::Duration grace = 300 * base::kMillisecond) {
    launcher::pipes::Options o;
    launcher::pipes::Harness h;
    h.Command = {FAKE_HARNESS};
    // The program comes first and the arguments follow in order: StartLauncher({"a", "b"}) gives
    // the command {FAKE_HARNESS, "a", "b"}. The vector was taken by value, so its strings can be
    // moved out.
    for (std::string& a : args) h.Command.push_back(std::move(a));
    o.Harnesses["echo"] = h;
    o.StopGrace = grace;
    // A second call destroys the earlier launcher. A service built on that one holds its raw
    // pointer and must be gone by then.
    launcher_ = std::make_unique<launcher::pipes::Launcher>(std::move(o));
  }
  Options Opts(base::TimeSource* clock = nullptr) {
    Options o;
    // The pointer is taken as it is now, and is null if StartLauncher() has not run. Starting a
    // launcher later does not reach options already built.
    o.Launcher = launcher_.get();
    o.Harnesses = &table_;
    o.Adapters = &adapters_;
    o.Settings = &settings_;
    // The fixture's clock_ is used only when the test passes its address; by default the pointer
    // is null.
    o.Now = clock;
    o.Log = base::log::Logger(base::log::TextHandler(
        [this](std::string_view line) {
          // The lock lets the service log from one thread while the test reads through Log() on
          // another. The line is a view, so it is stored as a string of its own.
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
        },
        base::log::kDebug));
    o.TurnEnded = [this] {
      // The count goes up before the signal, so a test woken by turn_ended_ already sees the new
      // number.
      ++turns_ended_;
      turn_ended_.Notify();
    };
    return o;
  }
  void NewService(base::TimeSource* clock = nullptr) {
    // The new service is built before the assignment destroys the old one, so for a moment both
    // use the same store. A test that imitates a restart should reset svc_ first.
    svc_ = Service::New(st_.get(), Opts(clock));
  }

  void AddSession(const std::string& id = kSession, model::State state = model::State::kActive,
                  std::string harness = "echo", std::optional<std::string> workdir = std::nullopt,
                  std::string purpose = "") {
    // The row is written directly, without the service's own creation step, so a test can set up
    // any state, even one that step would not produce.
    st_->Commit([&](store::Tx& tx) {
      model::Session s;
      s.ID = id;
      s.ProjectID = "p";
      s.Title = "t";
      s.Harness = std::move(harness);
      s.State = state;
      s.Version = 1;
      // Only an absent workdir falls back to the test's root folder. An empty string is a value
      // and is stored as empty.
      s.Workdir = workdir.value_or(root_);
      s.Purpose = purpose;
      dal::InsertSession(tx, s);
    });
  }
  // Gives a session an Agent by name, as a start that checks its Agent's mode needs.
  void GiveAgent(const std::string& agent, const std::string& id = kSession) {
    st_->Commit([&](store::Tx& tx) {
      // An id with no row matches nothing and changes nothing, so the session has to be added
      // first. The row's other columns, its version among them, stay as they were.
      tx.Exec("UPDATE session_session SET agent_name = ? WHERE id = ?", agent, id);
    });
  }

  api::StartSessionRequest StartReq(const std::string& command, const std::string& id = kSession) {
    api::StartSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    return r;
  }
  api::ShutdownSessionRequest ShutdownReq(const std::string& command,
                                          const std::string& id = kSession) {
    api::ShutdownSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    return r;
  }

  model::Runtime Runtime(const std::string& id) {
    std::optional<model::Runtime> rt;
    st_->Read([&](store::Tx& tx) { rt = dal::GetRuntime(tx, id); });
    // The check is non-fatal, as gtest's fatal ones cannot be used in a function that returns a
    // value. A missing row is reported and the caller goes on with a default runtime.
    EXPECT_TRUE(rt) << id;
    return rt.value_or(model::Runtime{});
  }
  std::vector<model::Message> Messages(const std::string& session = kSession) {
    std::vector<model::Message> out;
    st_->Read([&](store::Tx& tx) { out = dal::LatestMessages(tx, session, 0, 1000); });
    return out;
  }
  // A READY runtime of the session's first generation, made its current one.
  void AddCurrentRuntime(const std::string& session, const std::string& runtime,
                         bool stopped = false) {
    // The runtime row and the session's pointer to it are committed together, so no reader finds
    // one without the other. Only rows are written: no process starts and no run is filed with the
    // engine.
    st_->Commit([&](store::Tx& tx) {
      model::Runtime rt;
      rt.ID = runtime;
      rt.SessionID = session;
      rt.Generation = 1;
      rt.State = model::RuntimeState::kReady;
      rt.Stopped = stopped;
      dal::InsertRuntime(tx, rt);
      std::optional<model::Session> s = dal::GetSession(tx, session);
      // The session is dereferenced unchecked, so it must have been added before this call.
      s->RuntimeID = runtime;
      dal::UpdateSession(tx, *s);
    });
  }
  // Waits on status changes until pred holds (10 s at most).
  void Until(const std::function<bool()>& pred, const std::string& what) {
    // One limit covers the whole loop, so repeated status changes that do not satisfy pred cannot
    // stretch the wait past it.
    base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
    for (;;) {
      // The signal is taken before pred is checked. A change that falls between the two then
      // closes the signal already in hand; taken afterwards, it would be missed and the wait could
      // run to its limit.
      std::shared_ptr<base::Signal> changed = svc_->statuses().StatusChanged();
      if (pred()) return;
      if (!changed->Wait(limit)) {
        // Checked once more after the limit, so a condition that came true at the last moment does
        // not fail the test.
        if (!pred()) ADD_FAILURE() << "never: " << what;
        return;
      }
    }
  }
  // How many of the session's turns are no longer running.
  int Ended() {
    int n = 0;
    // The comparison adds 1 or 0: with three turns of which one is running, the result is 2. Only
    // kSession's turns are counted, as Turns() is called with its default.
    for (const model::Turn& t : Turns()) n += t.State != model::TurnState::kRunning;
    return n;
  }
  std::vector<model::Turn> Turns(const std::string& session = kSession) {
    std::vector<model::Turn> out;
    st_->Read([&](store::Tx& tx) { out = dal::Turns(tx, session); });
    return out;
  }
  std::optional<model::Message> Note(const std::vector<model::Message>& ms,
                                     const std::string& kind) {
    for (const model::Message& m : ms) {
      // The first match in the order given wins, and later messages of the same kind are ignored.
      if (m.HostKind == kind) return m;
    }
    return std::nullopt;
  }

  // Waits on the service's status and texts signals until the runtime satisfies pred (10 s at
  // most): a batch of streamed text alone closes only the texts' signal.
  model::Runtime Await(const std::string& id,
                       const std::function<bool(const model::Runtime&)>& pred) {
    base::Context limit = base::Context().WithTimeout(10 * base::kSecond);
    for (;;) {
      // Both signals are taken before the row is read, for the same reason as in Until(): a change
      // after the read still wakes the wait below.
      std::shared_ptr<base::Signal> changed = svc_->statuses().StatusChanged();
      std::shared_ptr<base::Signal> texts = svc_->statuses().TextsChanged();
      model::Runtime rt = Runtime(id);
      if (pred(rt)) return rt;
      base::AwaitFirst(limit, {changed, texts});
      // The wait may end through either signal or the limit, so the limit is asked directly. The
      // row is then read afresh, since the copy above may be older than the last change.
      if (limit.Done()) {
        rt = Runtime(id);
        if (pred(rt)) return rt;
        ADD_FAILURE() << "runtime " << id << " stayed in state " << static_cast<int>(rt.State)
                      << " readiness " << static_cast<int>(rt.Readiness);
        return rt;
      }
    }
  }
  std::string StartReady(const std::string& command = "c1") {
    api::StartSessionResult r = svc_->runEngine().Start(StartReq(command));
    EXPECT_TRUE(r.Runtime);
    // Without a runtime the id is empty, and Await() then reports the missing row; the check above
    // has already marked the test as failed.
    const std::string id = r.Runtime ? r.Runtime->ID : "";
    Await(id, [](const model::Runtime& rt) {
      // Both conditions are needed: the state alone does not say that the harness is at its
      // prompt, which tests rely on before they submit input.
      return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
    });
    return id;
  }
  // Holds the session as a page would, so that no linger countdown sleeps on the fake clock
  // while the test counts the sleepers it means; the release is returned.
  std::function<void()> Keep(const std::string& session) {
    api::SessionHolder page;
    page.ID = "keep-" + session;
    auto ref = std::make_shared<api::SessionReference>();
    ref->ID = session;
    // The reference carries the session's present shutdown count, read from the service, so the
    // hold is made against the session as it now stands.
    ref->ShutdownCount = HoldersPeer::Ref(*svc_, session).count;
    // Sessions is optional, so emplace() first creates the empty list that the reference is added
    // to.
    page.Sessions.emplace().push_back(std::move(ref));
    return svc_->holders().HoldSessions(&page);
  }
  void Submit(const std::string& runtime_id, const std::string& text) {
    std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, runtime_id);
    // A failed ASSERT leaves only this helper, not the test that called it. It guards the
    // dereference below when no run is filed under the id.
    ASSERT_TRUE(run);
    harness::Input in;
    in.Text = text;
    // The text goes straight to the harness run, past the service's own sending of messages.
    run->run->Submit(base::Context().WithTimeout(5 * base::kSecond), in);
  }

  // A fake clock for the service: it must outlive the service, whose linger timers sleep on it.
  base::FakeTime clock_{base::FromUnixMilli(1'800'000'000'000)};
  std::unique_ptr<store::Store> st_;
  OneHarness table_;
  harness::Adapters adapters_;
  std::unique_ptr<launcher::pipes::Launcher> launcher_;
  std::vector<std::shared_ptr<void>> fakes_;                         // outlive svc_
  port::testing::FakeModuleSettings settings_{session::Settings()};  // outlives svc_
  std::unique_ptr<Service> svc_;
  // Atomic, so the test can read the count while the service's callback raises it.
  std::atomic<int> turns_ended_{0};
  base::Signal turn_ended_;
  std::mutex log_mu_;  // guards log_
  std::vector<std::string> log_;
  std::string Log() {
    std::lock_guard lock(log_mu_);
    std::string all;
    // Lines are joined in order with nothing added between them, so the result suits a search for
    // a substring. The caller gets a copy and holds no lock.
    for (const std::string& l : log_) all += l;
    return all;
  }
};

// The steps that the tests of creating, listing, updating, archiving and deleting take.
class CrudPeer {
 public:
  static void NameFromHarness(Service& s, const std::string& id, const std::string& said) {
    s.naming().nameFromHarness(id, said);
  }
  static void NameAfterTurn(Service& s, const std::string& id, const std::string& said) {
    s.naming().nameAfterTurn(id, said);
  }
  static std::vector<std::string> Covering(Service& s, const std::string& folder) {
    return s.folderTrust().covering(folder);
  }
  static bool Held(Service& s, store::Store& st, const std::string& runtime_id, model::Request* q) {
    bool held = false;
    st.Read([&](store::Tx& tx) {
      std::optional<model::Runtime> rt = dal::GetRuntime(tx, runtime_id);
      // A missing runtime gives false and leaves q untouched, because heldRequest() is then not
      // called.
      held = rt && s.heldRequest(tx, *rt, q);
    });
    return held;
  }
};

// Agents of this device that the tests name, with their folders under the test's root.
class CrudTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    agent_dir_ = root_ + "/agent";
    home_ = root_ + "/home";
    data_ = root_ + "/data";
    for (const std::string& d : {agent_dir_, home_, data_}) base::MakeDirs(d);
    // This is the agent that CreateReq() names by default, so a plain Created() works with no
    // further setup.
    AddAgent("mia", "echo", agent_dir_);
  }
  void AddAgent(const std::string& name, const std::string& harness,
                std::optional<std::string> workdir, bool paused = false) {
    auto a = std::make_shared<api::HostedAgent>();
    a->Name = name;
    a->Harness = harness;
    a->Workdir = std::move(workdir);
    a->Paused = paused;
    // The agent is filled in before the lock is taken, so a lookup never sees it half set. Adding
    // a name again puts a new object in the map, and pointers handed out earlier keep the old
    // values.
    std::lock_guard lock(agents_mu_);
    agents_[name] = a;
  }
  Options CrudOpts(base::TimeSource* clock = nullptr) {
    Options o = Opts(clock);
    // The map is searched at each lookup, so agents added or replaced after NewCrud() are found as
    // well. An unknown name gives null.
    o.Agents = Hosted([this](const std::string& name) -> std::shared_ptr<api::HostedAgent> {
      std::lock_guard lock(agents_mu_);
      auto it = agents_.find(name);
      return it == agents_.end() ? nullptr : it->second;
    });
    // The home folder is read at each call, so a test may change home_ later. DataDir below is set
    // once, when the options are built.
    o.Home = [this] { return home_; };
    o.DataDir = data_;
    return o;
  }
  void NewCrud(base::TimeSource* clock = nullptr) {
    // A launcher that the test started with its own arguments is kept, and one that is already
    // there serves again when the service is rebuilt.
    if (!launcher_) StartLauncher();
    svc_ = Service::New(st_.get(), CrudOpts(clock));
  }
  api::CreateSessionRequest CreateReq(const std::string& command,
                                      std::optional<std::string> agent = "mia") {
    api::CreateSessionRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.AgentName = std::move(agent);
    return r;
  }
  std::string Created(const std::string& command, const std::string& title = "") {
    api::CreateSessionRequest r = CreateReq(command);
    // An empty title is left out of the request, so the session is created with no title given and
    // not with an empty one.
    if (!title.empty()) r.Title = title;
    return svc_->sessions().Create(r).Session->ID;
  }
  model::Session Row(const std::string& id) {
    std::optional<model::Session> s;
    st_->Read([&](store::Tx& tx) { s = dal::GetSession(tx, id); });
    EXPECT_TRUE(s) << id;
    return s.value_or(model::Session{});
  }
  std::string StartReadyOf(const std::string& session, const std::string& command) {
    // StartReq() takes the command first and this helper takes the session first. Both are
    // strings, so swapped arguments would compile without a warning.
    api::StartSessionResult r = svc_->runEngine().Start(StartReq(command, session));
    const std::string id = r.Runtime ? r.Runtime->ID : "";
    Await(id, [](const model::Runtime& rt) {
      return rt.State == model::RuntimeState::kReady && rt.Readiness == model::Readiness::kAtPrompt;
    });
    return id;
  }

  std::string agent_dir_, home_, data_;
  std::mutex agents_mu_;  // guards agents_
  std::map<std::string, std::shared_ptr<api::HostedAgent>> agents_;
};

}  // namespace quav::session::service
