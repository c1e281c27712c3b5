/*
 * Checks the assembled module from outside: what New builds and refuses, what FillOptions keeps or
 * fills in, how long Drain waits, and in which order Close lets go. ModuleTest builds modules over
 * a real store and sends requests straight to the handler, with no network between.
 * ModuleNoticeTest holds a desktop notice open across Close and reads the order of events from a
 * shared log.
 */
#include "app/module/session/module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dbschema/session/steps.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/launcher/pipes/pipes.h"
#include "app/module/session/service/service_testing.h"
#include "app/module/session/service/status_testing.h"
#include "app/port/desktop.h"
#include "app/port/testing/desktop.h"
#include "base/build_tree_testing.h"
#include "base/error_testing.h"
#include "base/http.h"
#include "base/signal.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::session {
namespace {

// Answers both calls with empty results; the test needs only its address, to see whether
// FillOptions keeps it.
class Importer : public service::ProfileImporter {
 public:
  api::PreviewProfileImportResult Preview(const base::Context&,
                                          const api::PreviewProfileImportRequest&) override {
    return {};
  }
  api::ImportProfilesResult Import(const base::Context&,
                                   const api::ImportProfilesRequest&) override {
    return {};
  }
};

// The module over a real store, the pipes launcher running the service's stand-in harness and
// the echo adapter.
class ModuleTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st_ = OpenStore();
    adapters_.Register("echo", std::make_shared<harness::echo::Adapter>());
    launcher::pipes::Options o;
    o.Harnesses["echo"].Command = {FAKE_HARNESS};
    launcher_ = std::make_unique<launcher::pipes::Launcher>(std::move(o));
  }
  void TearDown() override {
    // Ends the work while the launcher and the store still exist. Assigning an empty Module then
    // destroys the service, after which both can go. Both steps also work on an m_ that New never
    // filled.
    m_.Close();
    m_ = Module{};
    launcher_.reset();
    st_.reset();
  }
  service::Options Opts() {
    service::Options o;
    o.Launcher = launcher_.get();
    o.Harnesses = &table_;
    o.Adapters = &adapters_;
    // Made once and reused: a second Opts call in one test would otherwise destroy the agents that
    // the first module's options still point at.
    if (!hosted_)
      hosted_ = std::make_unique<port::testing::FakeSessionAgents>(
          [this](const std::string& name) -> std::shared_ptr<api::HostedAgent> {
            // Only "mia" is a known agent; every other name gets none.
            if (name != "mia") return nullptr;
            auto a = std::make_shared<api::HostedAgent>();
            a->Name = name;
            a->Harness = "echo";
            a->Workdir = root_;
            return a;
          });
    o.Agents = hosted_.get();
    return o;
  }
  // Answers one request through the module's handler.
  base::http::RecordingWriter Do(std::string method, std::string target, std::string body = {}) {
    auto r = base::http::Request::Make(std::move(method), std::move(target), std::move(body));
    base::http::RecordingWriter w;
    // Needs an m_ that New has filled, since Handler is null before that.
    m_.Handler->ServeHTTP(w, r);
    return w;
  }

  std::unique_ptr<store::Store> st_;
  service::OneHarness table_;
  harness::Adapters adapters_;
  std::unique_ptr<launcher::pipes::Launcher> launcher_;
  std::unique_ptr<port::testing::FakeSessionAgents> hosted_;  // outlives m_
  Module m_;
};

TEST_F(ModuleTest, MigratesThenServesTheRoutes) {
  m_ = New(st_.get(), Opts());
  ASSERT_TRUE(m_.Service);
  ASSERT_TRUE(m_.Handler);
  // The count is exact, so adding or dropping a route means changing 53 here too.
  EXPECT_EQ(m_.Handler->Patterns().size(), 53u);
  auto w = Do("GET", "/session/v1/sessions");
  EXPECT_EQ(w.status(), 200) << w.body();
  // A second module on the migrated store migrates nothing more.
  m_.Close();
  m_ = New(st_.get(), Opts());
  EXPECT_EQ(Do("GET", "/session/v1/waiting").status(), 200);
}

TEST_F(ModuleTest, AStoreOfAnotherBaselineIsRefused) {
  // Records a different first step under the same service name, so the module's own steps no
  // longer match what the store has applied.
  st_->Migrate(dbschema::session::kService, {"CREATE TABLE session_other (id TEXT)"});
  EXPECT_TRUE(base::Throws([&] { m_ = New(st_.get(), Opts()); }, store::ErrStepDiffers));
  // New threw before the assignment to m_ could run, so m_ is still the empty module.
  EXPECT_FALSE(m_.Service);
  EXPECT_FALSE(m_.Handler);
}

TEST_F(ModuleTest, TheServiceRefusalIsPassedOn) {
  service::Options o = Opts();
  o.Launcher = nullptr;
  // The store is migrated by now: the refusal comes from making the service, and its text must
  // arrive unchanged.
  EXPECT_TRUE(base::ThrowsText([&] { m_ = New(st_.get(), o); }, "session: a Launcher is required"));
  EXPECT_FALSE(m_.Service);
}

TEST_F(ModuleTest, ADraftMakerAndAnImporterOfTheCallersAreKept) {
  Importer importer;
  service::Options o = Opts();
  bool drafted = false;
  o.ProfileDraft = [&](const std::string&, const std::string&, const api::ProfileDraft*) {
    drafted = true;
    return std::optional<harness::Profile>();
  };
  o.ProfileImport = &importer;
  std::unique_ptr<service::ProfileImporter> made;
  // The options go in by value, so o itself stays as it was and only the returned copy is looked
  // at.
  service::Options filled = FillOptions(o, &made);
  EXPECT_FALSE(made);
  EXPECT_EQ(filled.ProfileImport, &importer);
  ASSERT_TRUE(filled.ProfileDraft);
  // A std::function cannot be compared with another, so the kept draft maker is recognised by
  // calling it and seeing the flag turn true.
  filled.ProfileDraft("echo", "echo", nullptr);
  EXPECT_TRUE(drafted);
  // Every other option passes as it was.
  EXPECT_EQ(filled.Launcher, launcher_.get());
  EXPECT_EQ(filled.Harnesses, &table_);
  EXPECT_EQ(filled.Adapters, &adapters_);
}

TEST_F(ModuleTest, UnsetOnesAreFilledOverTheOptions) {
  std::unique_ptr<service::ProfileImporter> made;
  service::Options filled = FillOptions(Opts(), &made);
  ASSERT_TRUE(made);
  // The options get a plain pointer while made keeps the ownership.
  EXPECT_EQ(filled.ProfileImport, made.get());
  ASSERT_TRUE(filled.ProfileDraft);
  EXPECT_FALSE(filled.ProfileDraft("echo", "echo", nullptr).has_value()) << "no draft, no profile";

  // The module's importer works over the options' harness table and profile table.
  service::Options o = Opts();
  o.ProfileTable = [] { return std::make_pair(std::string(), std::string("r1")); };
  m_ = New(st_.get(), o);
  ASSERT_TRUE(m_.Importer);
  struct Case {
    std::string harness;
    std::string reason;
  };
  // "nope" is refused as not configured, while "echo" gets past that and is refused for another
  // reason. The two answers together show that the importer looks harnesses up in the options'
  // table.
  for (const Case& c : {Case{"nope", "session.no_harness_configured_host_quav_4"},
                        Case{"echo", "session.harness_runs_whose_configuration_profile"}}) {
    auto w =
        Do("POST", "/session/v1/profile-imports/preview", R"({"harness":")" + c.harness + R"("})");
    EXPECT_EQ(w.status(), 400) << w.body();
    EXPECT_NE(w.body().find("\"" + c.reason + "\""), std::string::npos) << w.body();
  }
}

TEST_F(ModuleTest, DrainWaitsOnlyForAWatchedRuntime) {
  m_ = New(st_.get(), Opts());
  // Nothing watched: at once, however long the limit.
  auto began = std::chrono::steady_clock::now();
  m_.Drain(std::chrono::hours(1));
  // Five seconds leaves room for a slow machine and is still far below the hour allowed.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));

  auto created = Do("POST", "/session/v1/sessions",
                    R"({"write_meta":{"command_id":"c1"},"agent_name":"mia"})");
  ASSERT_EQ(created.status(), 200) << created.body();
  const std::string id = api::FromJSON<api::CreateSessionResult>(created.body()).Session->ID;
  auto started =
      Do("POST", "/session/v1/sessions/" + id + "/start", R"({"write_meta":{"command_id":"c2"}})");
  ASSERT_EQ(started.status(), 200) << started.body();
  // A running harness is watched: the drain lasts its limit, and no longer.
  began = std::chrono::steady_clock::now();
  // The harness keeps running, so only the limit can end this wait: no less than 300 ms, and well
  // under five seconds.
  m_.Drain(std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  m_.Close();
  m_.Close();  // a second close does nothing
}

// What the held desktop saw, in order.
class Sightings {
 public:
  // Locked because the notice loop and the test body add and read on different threads.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(e));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
};

// A desktop whose telling lasts until the service's scope ends; it says when it is told, when
// the telling returns and when it goes.
class HeldDesktop final : public port::testing::FakeNotifier {
 public:
  explicit HeldDesktop(Sightings* seen) : seen_(seen) {}
  ~HeldDesktop() override { seen_->Add("gone"); }
  void Notify(const base::Context& ctx, std::string_view, std::string_view) override {
    seen_->Add("telling");
    // Signalled before the wait below, so the test can go on to Close while this call is still
    // held.
    telling.Notify();
    std::mutex mu;
    std::unique_lock lock(mu);
    // The predicate is always false, so only a stop of the context ends the wait. The mutex is
    // local and guards nothing; the wait merely needs a lock.
    std::condition_variable_any().wait(lock, ctx.stop(), [] { return false; });
    seen_->Add("told");
  }
  base::Signal telling;

 private:
  Sightings* seen_;
};

class ModuleNoticeTest : public service::StatusFixture {
 protected:
  // Bounds each wait at ten seconds, so a loop that never gets there fails the test and does not
  // hang it.
  static base::Context Limit() { return base::Context().WithTimeout(10 * base::kSecond); }
  Sightings seen_;  // outlives every desktop
};

TEST_F(ModuleNoticeTest, TheNotifierGoesOnlyOnceTheNoticeLoopHasLeftIt) {
  settings_.Set("notify_delay", base::Duration(0));
  service::Options o = Opts();
  o.Settings = &settings_;
  Module m = New(st_.get(), std::move(o));
  // Shared with the callback, which may run on later passes and so must not refer to a local of
  // the test.
  auto first = std::make_shared<base::Signal>();
  service::ReportsPeer::OnNoticePass(*m.Service, [first] { first->Notify(); });
  auto desktop = std::make_shared<HeldDesktop>(&seen_);
  // Kept for watching after the ownership moves into the module; it may be used only until Close
  // destroys the desktop.
  HeldDesktop* told = desktop.get();
  m.Notifier = std::move(desktop);
  // Started directly and not through Start, so the notice loop runs without the service's startup
  // work.
  m.Service->reports().StartNotifying(m.Notifier.get());
  // The loop has made one pass before the session exists, so the waiting session reaches it as
  // something new.
  ASSERT_TRUE(first->Wait(Limit()));

  // A session starts waiting on a question: the loop tells the desktop, which holds it there.
  const std::string id = ID("se_", 1);
  AddSession(id, "Held");
  AddRequest(id, AddRuntime(id, model::RuntimeState::kReady, model::Readiness::kWaiting), "ok?");
  m.Service->statuses().notifyStatus(id);
  ASSERT_TRUE(told->telling.Wait(Limit()));

  // Stopping the service ends the held call, which logs "told". Only then does the module drop its
  // reference, the last one, and the destructor logs "gone".
  m.Close();
  EXPECT_FALSE(m.Notifier);
  EXPECT_EQ(seen_.All(), (std::vector<std::string>{"telling", "told", "gone"}))
      << "the notifier goes after the loop that tells it has ended";
}

}  // namespace
}  // namespace quav::session
