// A session's command palette: the host's commands by the harness's features, the harness's own
// from its live run or from the stored catalogue, what shadows and hides them, the marks of what
// cannot be used now, and the catalogue written from the run's reports.
#include "app/module/session/service/commands.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/module/session/dal/catalog.h"
#include "app/module/session/service/host_commands.h"
#include "app/module/session/service/service_testing.h"
#include "base/build_tree_testing.h"

namespace quav::session::service {

// Lets the tests feed a batch of observations through the conversation, as a run's reports arrive,
// and look at the commands kept on the run without going through the palette.
class CommandsPeer {
 public:
  static bool Apply(Service& s, const std::string& id, const std::vector<harness::Observation>& b) {
    return s.conversation().apply(id, b);
  }
  static std::optional<std::vector<harness::Command>> RunCommands(
      const std::shared_ptr<LiveRun>& run) {
    return Commands::runCommands(run);
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using K = harness::ObservationKind;

// Shared by the configured "echo" and "cmd" entries and by the runs that Live builds, so that the
// key a run stores under is the key the listing looks up.
const harness::StringMap kEnv{{"A", "1"}, {"B", "2"}};

// The harnesses the tests configure: "echo" run by the echo adapter, "cmd" by the test's own
// adapter, "orphan" by an adapter this host lacks; the listing can be made to fail.
class Harnesses : public harness::Table {
 public:
  std::string Default() override { return "echo"; }
  std::vector<harness::Info> List(const base::Context&) override {
    std::lock_guard lock(mu);
    // Reaches ListCommands through its look-up of the harness and comes out as the launcher error
    // checked in the last test.
    if (fail) throw base::Error("the table is unreadable");
    harness::Info echo;
    echo.Name = "echo";
    echo.Adapter = "echo";
    echo.Program = FAKE_HARNESS;
    echo.Env = kEnv;
    // Set for echo alone; cmd and orphan keep the default. The listing does not look at it, only
    // at whether an adapter is found.
    echo.Available = true;
    harness::Info cmd;
    cmd.Name = "cmd";
    cmd.Adapter = "cmd";
    cmd.Program = "/opt/cmd/bin/cmd";
    cmd.Env = kEnv;
    harness::Info orphan;
    orphan.Name = "orphan";
    // No adapter is registered under this name, so the entry is found while its adapter is not.
    orphan.Adapter = "missing";
    return {cmd, echo, orphan};
  }
  std::mutex mu;  // guards fail
  bool fail = false;
};

// An adapter whose features the test sets and that says whether the agent's hooks are off.
class TestAdapter : public harness::Adapter, public harness::NativeHooksReader {
 public:
  // Asked afresh by every listing, which lets a test change the features between two lists without
  // a new service.
  harness::Features Features() override {
    std::lock_guard lock(mu);
    return features;
  }
  // The tests put their live runs in place through Live, so nothing may start one by way of this
  // adapter.
  std::shared_ptr<harness::Run> Open(const base::Context&, const harness::RunSpec&) override {
    throw base::Error("the test adapter opens no runs");
  }
  std::string NativeHooksOff(const base::Context&, const std::string& program,
                             const std::string& dir, const harness::StringMap& env) override {
    std::lock_guard lock(mu);
    // Noted before the failure below, so that a probe that throws is on record as well.
    asked.push_back(program + " " + dir + " " + ConfigKey(env));
    if (hooksFail) throw base::Error("the settings do not read");
    // Empty means the hooks are on; a path stands for the file that turns them off.
    return hooksFile;
  }
  std::mutex mu;  // guards all below
  harness::Features features;
  std::string hooksFile;
  bool hooksFail = false;
  std::vector<std::string> asked;
};

// A run the test feeds, which answers the goal probe as the test says.
class GoalRun : public QueuedRun, public harness::Goaler {
 public:
  // The three outcomes goalsOff tells apart: goals on, goals off, and no answer.
  enum class Says { kGoal, kOff, kFails };
  std::optional<harness::Goal> ChangeGoal(const base::Context&,
                                          const harness::GoalChange&) override {
    throw base::Error(harness::ErrCannot);
  }
  std::optional<harness::Goal> ReadGoal(const base::Context&) override {
    // Counted before the throws, so that failed probes show up in the count too.
    ++reads;
    if (says == Says::kOff) throw base::Error(harness::ErrGoalsOff);
    if (says == Says::kFails) throw base::Error("the harness did not answer");
    // No goal is set, yet this is still a definite answer: goals are on.
    return std::nullopt;
  }
  // Goals are on unless a test says otherwise, so tests about other marks see an unmarked goal
  // row.
  std::atomic<Says> says{Says::kGoal};
  std::atomic<int> reads{0};
};

// Switches on what the host's optional rows need, plus Commands, without which the harness's own
// part is left out.
harness::Features AllOn() {
  harness::Features f;
  f.Fork = f.Compact = f.CompactInstructions = f.Goals = f.Commands = true;
  return f;
}

class CommandsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Registered before a test calls NewCommands, so the service built there can find the adapter
    // by the name in the table.
    adapters_.Register("cmd", adapter_);
    adapter_->features = AllOn();
  }
  // Replaces the fixture's service with one that reads the test's table of harnesses. Each test
  // calls it first, since Live, Report and List work on svc_.
  void NewCommands() {
    // A launcher that a test already started is kept.
    if (!launcher_) StartLauncher();
    Options o = Opts();
    o.Harnesses = &harnesses_;
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // Swaps the three-character prefix and keeps the rest, so "se_…01" pairs with "rt_…01" and
  // helpers can find the runtime from the session's id alone.
  static std::string RuntimeOf(const std::string& session) { return "rt_" + session.substr(3); }
  // A session of the harness with a READY runtime and its live run, fed by the test.
  std::shared_ptr<GoalRun> Live(const std::string& session,
                                model::Readiness readiness = model::Readiness::kAtPrompt) {
    const std::string runtime = RuntimeOf(session);
    AddSession(session, model::State::kActive, "cmd");
    // Held for as long as the fixture lives.
    kept_.push_back(Keep(session));
    AddCurrentRuntime(session, runtime);
    // The runtime is added first and its readiness changed afterwards in a commit of its own,
    // because ListCommands takes busy or not from the stored runtime and not from the run.
    st_->Commit([&](store::Tx& tx) {
      std::optional<model::Runtime> rt = dal::GetRuntime(tx, runtime);
      rt->Readiness = readiness;
      dal::UpdateRuntime(tx, *rt);
    });
    auto run = std::make_shared<LiveRun>();
    run->runtimeID = runtime;
    run->session = session;
    // Harness, folder and config are what putCatalog files the commands under. They match the
    // session and the table entry, so a later list finds them as an exact hit.
    run->harness = "cmd";
    run->workdir = root_;
    run->config = ConfigKey(kEnv);
    auto fed = std::make_shared<GoalRun>();
    run->run = fed;
    // From here the service finds the run by its runtime's id, as it would one it had started.
    ServicePeer::Adopt(*svc_, runtime, run);
    return fed;
  }
  // Sends a report of commands, and with a version a second observation in the same batch. A
  // default version leaves the second one out.
  void Report(const std::string& session, std::vector<harness::Command> commands,
              const std::string& version = "") {
    std::vector<harness::Observation> batch;
    harness::Observation o;
    // Numbers go on rising over the whole test, across Report and Version, so that a later batch
    // does not repeat an earlier number.
    o.Seq = ++seq_;
    o.Kind = K::KindCommands;
    o.Commands = std::move(commands);
    batch.push_back(o);
    if (!version.empty()) {
      harness::Observation v;
      v.Seq = ++seq_;
      v.Kind = K::KindSettings;
      v.Version = version;
      batch.push_back(v);
    }
    ASSERT_TRUE(CommandsPeer::Apply(*svc_, RuntimeOf(session), batch));
  }
  // Reports a version by itself, which should rewrite the list kept earlier and not replace it.
  void Version(const std::string& session, const std::string& version) {
    harness::Observation v;
    v.Seq = ++seq_;
    v.Kind = K::KindSettings;
    v.Version = version;
    ASSERT_TRUE(CommandsPeer::Apply(*svc_, RuntimeOf(session), {v}));
  }
  api::ListSessionCommandsResult List(const std::string& session) {
    api::ListSessionCommandsRequest req;
    req.ID = session;
    return svc_->commands().ListCommands(req);
  }
  // Uses the same look-up as the palette, which can fall back to another row of the harness. A
  // test that needs the row itself has to check Exact.
  std::optional<dal::FoundCatalog> Stored(const std::string& harness, const std::string& dir,
                                          const std::string& config) {
    std::optional<dal::FoundCatalog> c;
    st_->Read([&](store::Tx& tx) { c = dal::CatalogOf(tx, harness, dir, config); });
    return c;
  }
  // Writes a catalogue straight to the store, with no run behind it. The time is the test's own,
  // so that which row is newest does not depend on the clock.
  void Store(const std::string& dir, const std::string& config,
             const std::vector<std::string>& names, int64_t at_ms) {
    std::vector<model::CatalogCommand> commands;
    for (const std::string& n : names) commands.push_back({n, "does " + n, "", {}});
    st_->Commit([&](store::Tx& tx) {
      dal::PutCatalog(tx, "cmd", dir, config, "1", commands, base::FromUnixMilli(at_ms));
    });
  }

  // Keeps the order of the list, so comparing with ElementsAreArray checks the order of the
  // palette as well as its content.
  static std::vector<std::string> Names(const api::ListSessionCommandsResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.GetItems()) out.push_back(c->Name);
    return out;
  }
  // The harness's part of the list.
  static std::vector<std::shared_ptr<api::SessionCommand>> Theirs(
      const api::ListSessionCommandsResult& r) {
    std::vector<std::shared_ptr<api::SessionCommand>> out;
    for (const auto& c : r.GetItems()) {
      if (c->Handler == api::CommandHandler::HARNESS) out.push_back(c);
    }
    return out;
  }
  static std::shared_ptr<api::SessionCommand> Entry(const api::ListSessionCommandsResult& r,
                                                    const std::string& name) {
    for (const auto& c : r.GetItems()) {
      if (c->Name == name) return c;
    }
    // Null tells a test that the command is not listed; the first entry wins if two share a name.
    return nullptr;
  }

  Harnesses harnesses_;
  std::shared_ptr<TestAdapter> adapter_ = std::make_shared<TestAdapter>();
  std::vector<std::function<void()>> kept_;
  int64_t seq_ = 0;
};

// Pads the number to 32 digits: Sid(1) is "se_", 31 zeros and a 1. Different numbers give sessions
// that do not share a runtime or a run.
std::string Sid(int n) { return fmt::format("se_{:032}", n); }

// The host's rows in the order they are listed when the features are those of AllOn. A new host
// command has to be added here at its place.
const std::vector<std::string> kHostNames = {"model",  "effort", "clear",   "config",
                                             "rename", "fork",   "compact", "goal"};

// Pins the digests to fixed values: stored rows are found by this key, so another way of computing
// it would leave the existing rows unmatched.
TEST(ConfigKeyTest, DigestsTheSortedPairs) {
  EXPECT_EQ(ConfigKey({}), "e3b0c44298fc1c14") << "the digest of no data";
  harness::StringMap forth, back;
  forth["A"] = "1";
  forth["B"] = "2";
  back["B"] = "2";
  back["A"] = "1";
  EXPECT_EQ(ConfigKey(forth), "22ee4d94a93a2f30");
  // Inserted in the opposite order, the pairs still give the same key.
  EXPECT_EQ(ConfigKey(back), ConfigKey(forth));
  // A changed value and a missing pair must each lead to another key, or two set-ups would share
  // one catalogue.
  EXPECT_NE(ConfigKey({{"A", "1"}, {"B", "3"}}), ConfigKey(forth));
  EXPECT_NE(ConfigKey({{"A", "1"}}), ConfigKey(forth));
}

// The slash is optional, and blanks around the rest are cut while those inside it stay: "/compact
// three words here " gives "compact" and "three words here". A lone slash gives two empty parts.
TEST(CommandNamesTest, SplitsNameAndRest) {
  const struct {
    std::string_view text, name, rest;
  } cases[] = {
      {"/compact  three words here ", "compact", "three words here"},
      {"/compact", "compact", ""},
      {"compact", "compact", ""},
      {"/goal\tship it", "goal", "ship it"},
      {"/", "", ""},
      {"/model\xe2\x80\x83opus", "model", "opus"},  // an em space parts them too
  };
  for (const auto& c : cases) {
    auto [name, rest] = CommandNames(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

// Takes the whole way with a started run: its report is stored while it runs, and the palette is
// then filled from the store once it has ended.
TEST_F(CommandsTest, ARealRunKeepsItsCommandsForWhenItIsNotRunning) {
  NewCommands();
  AddSession(kSession, model::State::kActive, "echo");
  const std::string rt = StartReady();
  std::shared_ptr<LiveRun> run = ServicePeer::Run(*svc_, rt);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->config, ConfigKey(kEnv)) << "the key of the harness's configured environment";

  svc_->runEngine().Shutdown(ShutdownReq("down"));
  // The list must not be asked for sooner: while the runtime is live, its run could still answer
  // and the result would not be stale.
  Await(rt, [](const model::Runtime& r) { return !r.Live(); });
  std::optional<dal::FoundCatalog> stored = Stored("echo", root_, ConfigKey(kEnv));
  ASSERT_TRUE(stored);
  // Found under the session's own folder and key, not through the fallback to another row.
  EXPECT_TRUE(stored->Exact);
  EXPECT_EQ(stored->Catalog.Version, "0");

  api::ListSessionCommandsResult r = List(kSession);
  EXPECT_TRUE(r.Stale);
  std::vector<std::string> want = kHostNames;
  // The harness's commands follow the host's in the order they were reported. This one is a mix of
  // known names, so the checks below can look at the annotations too.
  for (const char* n : {"context", "usage", "recap", "init", "review", "mcp"}) want.push_back(n);
  EXPECT_THAT(Names(r), ElementsAreArray(want));
  std::shared_ptr<api::SessionCommand> usage = Entry(r, "usage");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Handler, api::CommandHandler::HARNESS);
  EXPECT_EQ(usage->Group, "harness");
  EXPECT_THAT(usage->GetAliases(), ElementsAre("cost", "stats"));
  EXPECT_THAT(usage->GetTags(), ElementsAre("free"));
  std::shared_ptr<api::SessionCommand> mcp = Entry(r, "mcp");
  ASSERT_TRUE(mcp);
  EXPECT_EQ(mcp->GetArgumentHint(), "[reconnect|enable|disable]");
  EXPECT_THAT(mcp->GetTags(), ElementsAre("free", "config"));
}

// Follows one live run from no report through an empty one to a real one, checking after each step
// what the list shows and what the catalogue holds.
TEST_F(CommandsTest, ReportsOnTheRunAndInTheCatalogue) {
  NewCommands();
  Live(kSession);
  // No value yet, which is different from the empty list that the report below leaves.
  EXPECT_FALSE(CommandsPeer::RunCommands(ServicePeer::Run(*svc_, RuntimeOf(kSession))));
  api::ListSessionCommandsResult before = List(kSession);
  EXPECT_TRUE(before.Stale) << "no report yet and nothing stored";
  EXPECT_THAT(Names(before), ElementsAreArray(kHostNames));

  // Having nothing to offer is an answer as well: the names stay the same, but the list is no
  // longer stale.
  Report(kSession, {});
  api::ListSessionCommandsResult empty = List(kSession);
  EXPECT_FALSE(empty.Stale) << "an empty report is an answer";
  EXPECT_THAT(Names(empty), ElementsAreArray(kHostNames));
  std::optional<dal::FoundCatalog> stored = Stored("cmd", root_, ConfigKey(kEnv));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Exact);
  // The run knew no version when the report came, so the row was written with an empty one.
  EXPECT_EQ(stored->Catalog.Version, "") << "written before any version is known";
  EXPECT_TRUE(stored->Catalog.Commands.empty());

  Version(kSession, "2.1");
  EXPECT_EQ(Stored("cmd", root_, ConfigKey(kEnv))->Catalog.Version, "2.1")
      << "a new version writes the kept list again, an empty one too";

  // This report carries no version. The row still gets "2.1", because keepCommands takes the
  // version the run already has.
  Report(kSession, {{"deploy", "ships it", "[env]", {"ship"}}});
  stored = Stored("cmd", root_, ConfigKey(kEnv));
  EXPECT_EQ(stored->Catalog.Version, "2.1");
  ASSERT_EQ(stored->Catalog.Commands.size(), 1u);
  EXPECT_EQ(stored->Catalog.Commands[0].ArgumentHint, "[env]");
  EXPECT_THAT(stored->Catalog.Commands[0].Aliases, ElementsAre("ship"));
  api::ListSessionCommandsResult live = List(kSession);
  EXPECT_FALSE(live.Stale);
  ASSERT_EQ(Theirs(live).size(), 1u);
  EXPECT_EQ(Theirs(live)[0]->Description, "ships it");
}

// Three rows differ in folder, key and time, so that each session's result shows which of these
// decided.
TEST_F(CommandsTest, ASessionNotRunningListsTheStoredCatalogue) {
  NewCommands();
  const std::string elsewhere = root_ + "/elsewhere";
  AddSession(Sid(1), model::State::kActive, "cmd");
  // Its folder has no row of its own, which forces the fallback.
  AddSession(Sid(2), model::State::kActive, "cmd", elsewhere);
  // The oldest of the three. The first session gets it all the same, since a match of folder and
  // key goes before age.
  Store(root_, ConfigKey(kEnv), {"exact"}, 1000);
  // Shares the key with the second session but not the folder. It loses to the row at 3000, so a
  // matching key alone gives no preference.
  Store(root_ + "/old", ConfigKey(kEnv), {"older"}, 2000);
  Store(root_, "0000000000000000", {"newest"}, 3000);

  const struct {
    std::string session;
    std::vector<std::string> theirs;
  } cases[] = {
      {Sid(1), {"exact"}},   // its folder and key
      {Sid(2), {"newest"}},  // none of its own: the harness's newest
  };
  for (const auto& c : cases) {
    api::ListSessionCommandsResult r = List(c.session);
    EXPECT_TRUE(r.Stale) << c.session;
    std::vector<std::string> names;
    for (const auto& e : Theirs(r)) names.push_back(e->Name);
    EXPECT_EQ(names, c.theirs) << c.session;
  }

  // A harness that never reported anywhere: host commands only, still stale.
  st_->Commit([&](store::Tx& tx) { tx.Exec("DELETE FROM session_command_catalog"); });
  api::ListSessionCommandsResult none = List(Sid(1));
  EXPECT_TRUE(none.Stale);
  EXPECT_THAT(Names(none), ElementsAreArray(kHostNames));
}

// Goes through the whole list for each readiness, so a mark on some other command fails the test
// as well. Waiting counts as busy.
TEST_F(CommandsTest, ABusySessionMarksCompactAndClearOnly) {
  NewCommands();
  const struct {
    model::Readiness readiness;
    bool busy;
  } cases[] = {
      {model::Readiness::kAtPrompt, false},
      {model::Readiness::kBusy, true},
      {model::Readiness::kWaiting, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new session for each case, since Live adds the session and its runtime to the store.
    const std::string session = Sid(++n);
    Live(session, c.readiness);
    const api::ListSessionCommandsResult r = List(session);
    for (const auto& e : r.GetItems()) {
      const bool marked = c.busy && (e->Name == "compact" || e->Name == "clear");
      if (marked) {
        EXPECT_EQ(e->Unavailable.value_or(""), "busy") << n << " " << e->Name;
      } else {
        EXPECT_FALSE(e->Unavailable) << n << " " << e->Name;
      }
    }
  }
}

TEST_F(CommandsTest, HostCommandsFollowTheFeatures) {
  NewCommands();
  AddSession(kSession, model::State::kActive, "cmd");
  // Features left at their defaults, with everything optional off; five host commands do not
  // depend on a feature.
  harness::Features bare;
  harness::Features no_instructions = AllOn();
  no_instructions.CompactInstructions = false;
  const struct {
    const char* name;
    harness::Features features;
    std::vector<std::string> listed;
    const char* compact_hint;  // null: no compact, or no hint
  } cases[] = {
      {"all", AllOn(), kHostNames, "[instructions]"},
      {"none", bare, {"model", "effort", "clear", "config", "rename"}, nullptr},
      {"compact without instructions", no_instructions, kHostNames, nullptr},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(adapter_->mu);
      // Changed under the adapter's lock and picked up by the next list, with the same session and
      // service.
      adapter_->features = c.features;
    }
    api::ListSessionCommandsResult r = List(kSession);
    EXPECT_THAT(Names(r), ElementsAreArray(c.listed)) << c.name;
    // Never run and nothing stored: only a harness with Commands has a part to be stale.
    EXPECT_EQ(r.Stale, c.features.Commands) << c.name;
    // The case without features lists no compact, so its hint is checked in the other two.
    if (std::shared_ptr<api::SessionCommand> compact = Entry(r, "compact")) {
      EXPECT_EQ(compact->GetArgumentHint(), c.compact_hint ? c.compact_hint : "") << c.name;
      // An unset hint and an empty one read the same through the getter, so whether it is set is
      // checked separately.
      EXPECT_EQ(compact->IsSetArgumentHint(), c.compact_hint != nullptr) << c.name;
    }
  }
  // Uses the features of the last case, in which clear and model are still listed.
  api::ListSessionCommandsResult r = List(kSession);
  std::shared_ptr<api::SessionCommand> clear = Entry(r, "clear");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->Handler, api::CommandHandler::HOST);
  EXPECT_EQ(clear->Group, "quav");
  EXPECT_THAT(clear->GetAliases(), ElementsAre("new", "reset"));
  EXPECT_THAT(clear->GetTags(), ElementsAre("free"));
  EXPECT_FALSE(clear->ArgumentHint) << "a command without an argument has no hint";
  ASSERT_TRUE(Entry(r, "model")->Aliases) << "no aliases is an empty list";
  EXPECT_TRUE(Entry(r, "model")->Aliases->empty());
}

// Sends one report with a command for each reason to leave one out, next to some that must stay.
// Four of the nine come through, in the order reported.
TEST_F(CommandsTest, HarnessCommandsAreShadowedHiddenAndAnnotated) {
  NewCommands();
  harness::Features f = AllOn();
  // Turns the host's compact off, so the harness's command of that name is no longer shadowed.
  f.Compact = false;
  adapter_->features = f;
  Live(kSession);
  Report(kSession, {
                       {"new", "a new chat", "", {}},          // an alias of clear
                       {"wipe", "", "", {"reset"}},            // aliased as clear's alias
                       {"fork", "", "", {}},                   // the host forks
                       {"compact", "theirs", "", {}},          // the host's is left out
                       {"heapdump", "", "", {}},               // hidden
                       {"", "nameless", "", {}},               // no name
                       {"review", "reviews", "[target]", {}},  // known
                       {"Model", "", "", {}},                  // names match byte for byte
                       {"deploy", "", "", {"ship"}},           // unknown
                   });
  api::ListSessionCommandsResult r = List(kSession);
  std::vector<std::string> theirs;
  for (const auto& e : Theirs(r)) theirs.push_back(e->Name);
  // "Model" stays because the host's "model" is matched byte for byte; "compact" stays because the
  // host's row is off.
  EXPECT_THAT(theirs, ElementsAre("compact", "review", "Model", "deploy"));
  const std::vector<std::string> all = Names(r);
  // Host and harness must not both list it.
  EXPECT_EQ(std::count(all.begin(), all.end(), "compact"), 1);

  const struct {
    const char* name;
    const char* group;
    std::vector<std::string> tags;
  } cases[] = {
      {"compact", "skills", {"maybe_model"}},
      {"review", "harness", {"model"}},
      {"deploy", "skills", {"maybe_model"}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<api::SessionCommand> e = Entry(r, c.name);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Handler, api::CommandHandler::HARNESS) << c.name;
    EXPECT_EQ(e->Group, c.group) << c.name;
    EXPECT_EQ(e->GetTags(), c.tags) << c.name;
  }
  EXPECT_EQ(Entry(r, "review")->GetArgumentHint(), "[target]");
  EXPECT_THAT(Entry(r, "deploy")->GetAliases(), ElementsAre("ship"));
  EXPECT_FALSE(Entry(r, "deploy")->ArgumentHint);
}

// Lists twice per case and counts the probes: goals on or off is settled by the first, while a
// failure is asked again and leaves the row unmarked both times.
TEST_F(CommandsTest, TheGoalsProbeIsAskedUntilItAnswers) {
  NewCommands();
  using Says = GoalRun::Says;
  const struct {
    Says says;
    bool off;
    int reads_after_two;  // a definite answer is asked once
  } cases[] = {
      {Says::kOff, true, 1},
      {Says::kGoal, false, 1},
      {Says::kFails, false, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The answer is kept on the run, so each case needs a fresh one; otherwise the first case
    // would decide the rest.
    const std::string session = Sid(++n);
    std::shared_ptr<GoalRun> run = Live(session);
    run->says = c.says;
    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<api::SessionCommand> goal = Entry(List(session), "goal");
      ASSERT_TRUE(goal);
      EXPECT_EQ(goal->Unavailable.value_or(""), c.off ? "goals_off" : "") << n;
    }
    EXPECT_EQ(run->reads, c.reads_after_two) << n;
  }
}

TEST_F(CommandsTest, TheHarnessGoalIsMarkedWhenItsHooksAreOff) {
  NewCommands();
  harness::Features f = AllOn();
  // With the host's goal row on, the harness's command would be dropped as shadowed and its hooks
  // would not be asked about.
  f.Goals = false;  // the harness's own goal command is listed
  adapter_->features = f;
  Live(kSession);
  // The second command checks that the mark goes to goal alone.
  Report(kSession, {{"goal", "", "", {}}, {"review", "", "", {}}});
  const struct {
    const char* file;
    bool fails;
    const char* want;
  } cases[] = {
      {"/home/me/.cmd/settings.json", false, "hooks_off"},
      {"", false, ""},
      {"/home/me/.cmd/settings.json", true, ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(adapter_->mu);
      adapter_->hooksFile = c.file;
      adapter_->hooksFail = c.fails;
    }
    api::ListSessionCommandsResult r = List(kSession);
    EXPECT_EQ(Entry(r, "goal")->Unavailable.value_or(""), c.want) << c.file << c.fails;
    EXPECT_FALSE(Entry(r, "review")->Unavailable);
  }
  std::lock_guard lock(adapter_->mu);
  // Holds for the probe that failed too, since the adapter notes the question before it throws.
  EXPECT_THAT(adapter_->asked, ::testing::Each("/opt/cmd/bin/cmd " + root_ + " " + ConfigKey(kEnv)))
      << "the program, the session's folder and the configured environment";
}

TEST_F(CommandsTest, FailuresAndHarnessesWithoutAnAdapter) {
  NewCommands();
  AddSession(Sid(1), model::State::kActive, "orphan");
  // Not in the table at all, whereas "orphan" is there but names an adapter that is not
  // registered. Both end in the same empty list.
  AddSession(Sid(2), model::State::kActive, "unconfigured");
  for (const std::string& s : {Sid(1), Sid(2)}) {
    api::ListSessionCommandsResult r = List(s);
    ASSERT_TRUE(r.Items) << s << ": never null";
    EXPECT_TRUE(r.Items->empty()) << s;
    // Without an adapter there is no telling whether the harness offers commands, so nothing is
    // called stale.
    EXPECT_FALSE(r.Stale) << s;
  }
  // Refused by the check of the id, before the store is read.
  EXPECT_EQ(KeyOf(base::Thrown([&] { List("not an id"); })),
            "common.must_1_128_characters_letters");
  // A well-formed id that was not added, so the error comes from loading the session.
  EXPECT_EQ(KeyOf(base::Thrown([&] { List(Sid(9)); })), "session.no_session_device");
  {
    std::lock_guard lock(harnesses_.mu);
    // Set last, because from here on no harness can be looked up. The same session gave an empty
    // list above and now gives an error.
    harnesses_.fail = true;
  }
  EXPECT_EQ(KeyOf(base::Thrown([&] { List(Sid(1)); })), "session.launcher_cannot_reached");
}

}  // namespace
}  // namespace quav::session::service
