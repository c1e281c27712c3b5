#include "app/module/session/service/harnesses/harnesses.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/module/session/harness/internal/skillfile/skillfile.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"

namespace quav::session::harnesses {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---- Fakes ----

// Knows the harnesses it is told of; any other name is its unknown-harness refusal.
class FakeLauncher : public launcher::Launcher {
 public:
  // Harnesses asks the launcher only for capabilities in these tests, so starting a run or reading
  // its events throws rather than pretending to work.
  void Start(const base::Context&, const launcher::StartSpec&) override {
    throw base::Error("not started in these tests");
  }
  launcher::EventQueue Events(const base::Context&, const std::string&) override {
    throw base::Error(launcher::ErrUnknownRuntime);
  }
  // The configured failure comes first, so it also hits a harness that is known. An unknown name
  // throws the launcher's own UnknownHarness error instead, and that difference is what lets the
  // caller turn one into a refusal on the field and the other into "cannot be reached".
  launcher::Capabilities Capabilities(const base::Context&, const std::string& harness) override {
    if (!failure.empty()) throw base::Error(failure);
    auto it = known.find(harness);
    if (it == known.end()) throw launcher::UnknownHarness(harness);
    return it->second;
  }
  void Stop(const base::Context&, const std::string&) override {}

  // Replaces an earlier entry of the same name. The listing test relies on this: Add registers
  // "v2" with contract version 1, and a second Knows then raises it to 2.
  void Knows(const std::string& harness, int version = 1, bool resume = true) {
    known[harness] = launcher::Capabilities{version, resume};
  }

  std::map<std::string, launcher::Capabilities> known;
  std::string failure;  // when set, every call fails with this text
};

// The table hands out its entries in the order they were pushed, with duplicates, and the tests
// find their items by that position.
class FakeTable : public harness::Table {
 public:
  std::string Default() override { return default_name; }
  std::vector<harness::Info> List(const base::Context&) override {
    if (!failure.empty()) throw base::Error(failure);
    return infos;
  }

  std::vector<harness::Info> infos;
  std::string default_name;
  // When set, List throws this text, while Default goes on answering.
  std::string failure;
};

// The adapter name need not be registered. Tests pass "nope" on purpose to get a harness whose
// adapter this host lacks.
harness::Info Entry(std::string name, std::string adapter, std::string program = "",
                    bool available = true, std::string reason = "") {
  harness::Info info;
  info.Name = std::move(name);
  info.Adapter = std::move(adapter);
  info.Program = std::move(program);
  info.Available = available;
  info.Reason = std::move(reason);
  return info;
}

// The plain adapter: it has features and none of the optional interfaces for versions, models or
// skills. The fakes below add one such interface each as a second base class, so a test picks what
// an adapter can do by picking its class.
class TestAdapter : public harness::Adapter {
 public:
  explicit TestAdapter(harness::Features f = {}) : features_(std::move(f)) {}
  harness::Features Features() override { return features_; }
  std::shared_ptr<harness::Run> Open(const base::Context&, const harness::RunSpec&) override {
    throw base::Error("not opened in these tests");
  }

 private:
  harness::Features features_;
};

// Switches the model capability on together with the names, so that the listing carries the word
// "model" as well as the configured models.
harness::Features ModelFeatures(std::vector<std::string> models) {
  harness::Features f;
  f.Model = true;
  f.Models = std::move(models);
  return f;
}

// Knows the version it was tested with but no oldest one. That is enough for the tested version
// and the "newer" warning in a listing, but not for a start-up check.
class VersionedAdapter : public TestAdapter, public harness::Versioned {
 public:
  explicit VersionedAdapter(std::string tested) : tested_(std::move(tested)) {}
  std::string Tested() override { return tested_; }
  std::vector<std::string> VersionArgs() override { return {"--version"}; }

 private:
  std::string tested_;
};

// Knows both the tested and the oldest version, the pair a start-up check needs. With "2.1" and
// "2.1.299", a program that prints 2.1.250 fails its check and one that prints 2.1.300 passes.
class FlooredAdapter : public VersionedAdapter, public harness::Floored {
 public:
  FlooredAdapter(std::string tested, std::string oldest)
      : VersionedAdapter(std::move(tested)), oldest_(std::move(oldest)) {}
  std::string Oldest() override { return oldest_; }
  // The check must hand this text on unchanged as its command.
  std::string UpdateCommand() override { return "tool update"; }

 private:
  std::string oldest_;
};

// Lists models through the function it is given, and remembers what it was asked with.
class ListingAdapter : public TestAdapter, public harness::ModelLister {
 public:
  using Answer = std::function<harness::ModelList(const base::Context&)>;
  // "fixed" is the configured model. Tests look for it to see that an item fell back to the
  // features because the lister was late or was not asked.
  explicit ListingAdapter(Answer answer)
      : TestAdapter(ModelFeatures({"fixed"})), answer_(std::move(answer)) {}
  harness::ModelList ListModels(const base::Context& ctx, const std::string& program,
                                const harness::StringMap& env,
                                const std::optional<harness::Profile>& profile) override {
    {
      // The lock covers only the recording. The answer runs after it is released, because some
      // answers block until the test lets them go, and a test must be able to read the asked_
      // members in the meantime.
      std::lock_guard lock(mu);
      asked_program = program;
      asked_env = env;
      asked_profile = profile;
    }
    return answer_(ctx);
  }

  std::mutex mu;  // guards the asked_ members
  std::string asked_program;
  harness::StringMap asked_env;
  std::optional<harness::Profile> asked_profile;

 private:
  Answer answer_;
};

// Reads the skill folders below <root>/skills; SkillsRoot or ReadSkills fail when told to.
class SkillsAdapter : public TestAdapter, public harness::SkillReader {
 public:
  // max caps how many skills one read returns. The default is well above what the tests create; a
  // test passes 2 to make a read report that there is more.
  SkillsAdapter(std::string root, int max = 100) : root_(std::move(root)), max_(max) {}
  std::string SkillsRoot() override {
    if (!root_failure.empty()) throw base::Error(root_failure);
    return root_;
  }
  // home is the folder SkillsRoot named. Paths in the result start with "skills", not with the
  // absolute folder, so a skill is addressed as "skills/beta/SKILL.md" wherever the temporary
  // directory lies.
  harness::SkillsRead ReadSkills(const std::string& home) override {
    if (!read_failure.empty()) throw base::Error(read_failure);
    std::string folder = home + "/skills";
    auto read = harness::skillfile::Read(folder, "skills", 2, false, max_);
    return harness::SkillsRead{folder, std::move(read.skills), read.more};
  }

  // The two failures are told apart in the answer: this one leaves the entry without a folder and
  // puts "its folder cannot be found: " before the text, while read_failure is reported word for
  // word.
  std::string root_failure;
  std::string read_failure;

 private:
  std::string root_;
  int max_;
};

// ---- The fixture ----

class HarnessesTest : public ::testing::Test {
 protected:
  // The object under test over the fakes, made on first use so that each test sets them first.
  Harnesses& H() {
    // Built once and then kept. The table choice, launcher timeout, profile function and clock are
    // read here, so a test that changes one of them after the first call must reset harnesses_ or
    // the change has no effect.
    if (!harnesses_) {
      Options opt;
      opt.Harnesses = no_table_ ? nullptr : &table_;
      opt.Adapters = &adapters_;
      opt.Launcher = &launcher_;
      opt.LauncherTimeout = launcher_timeout_;
      opt.ProfileNamed = profile_named_;
      opt.Scope = &scope_;
      opt.Clock = clock_;
      harnesses_ = std::make_unique<Harnesses>(std::move(opt));
    }
    return *harnesses_;
  }

  // An entry the launcher runs.
  void Add(harness::Info info) {
    // The launcher is told first because the next line moves the info away. A test that wants a
    // harness the launcher does not know pushes to table_.infos directly instead.
    launcher_.Knows(info.Name);
    table_.infos.push_back(std::move(info));
  }

  // A program that prints the text on standard output.
  std::string Tool(const std::string& name, const std::string& text) {
    std::string path = dir_.path() + "/" + name;
    // The text stands between single quotes in the script, so it must not contain one itself. The
    // mode makes the file executable, without which the version probe could not run it.
    base::WriteFileAtomic(path, "#!/bin/sh\necho '" + text + "'\n", 0755);
    return path;
  }

  std::vector<std::string> Caps(const api::Harness& h) { return h.GetCapabilities(); }

  base::TempDir dir_{"harnesses"};
  FakeTable table_;
  bool no_table_ = false;
  harness::Adapters adapters_;
  FakeLauncher launcher_;
  base::Duration launcher_timeout_{};
  std::function<std::optional<harness::Profile>(const std::string&, const std::string&)>
      profile_named_;
  base::Context scope_;
  base::TimeSource* clock_ = nullptr;
  // Declared after the table, adapters and launcher, so it is destroyed before them. Its
  // destructor waits for model listings that still run, and those still use the adapters.
  std::unique_ptr<Harnesses> harnesses_;
};

// The message, key, code and field of the typed error fn throws.
struct Refused {
  std::string key;
  api::Code code;
  std::string field;
  std::string message;
};
// Never throws for a failing call: a typed refusal gives its own parts, another exception the key
// "untyped", and no exception the key "none". A case that should be refused but is not therefore
// shows up as a wrong key, and the remaining cases still run.
Refused RefusalOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return {e.Key(), e.Code(), e.Field(), e.Message()};
  } catch (const std::exception& e) {
    return {"untyped", api::Code::UNSPECIFIED, "", e.what()};
  }
  return {"none", api::Code::UNSPECIFIED, "", ""};
}

// ---- Listings ----

TEST_F(HarnessesTest, ListingWordsTheLauncherTheAdapterAndTheTable) {
  harness::Features all;
  all.Messages = all.HeldRequests = all.Resume = all.Fork = all.Model = all.Interrupt = true;
  all.Compact = all.CompactInstructions = all.LiveSettings = all.LiveMode = true;
  all.Goals = all.Commands = all.ModeKept = all.MemoryTaken = true;
  all.Efforts = {"low", "high"};
  all.Models = {"m1", "m2"};
  // The first six are mode words the API has a value for. "sideways" is not, and must be dropped
  // without failing the listing.
  all.Modes = {"plan", "ask", "edits", "auto", "dont_ask", "bypass", "sideways"};
  adapters_.Register("full", std::make_shared<TestAdapter>(all));
  adapters_.Register("bare", std::make_shared<TestAdapter>());
  harness::Info full = Entry("full", "full", "/opt/full");
  full.Profiles = {"work", "home"};
  Add(full);
  Add(Entry("bare", "bare"));
  Add(Entry("ghost", "nope"));
  // These two skip Add, so the launcher does not know them. "stranger" is otherwise usable and
  // gets the launcher's reason; "off" already has a reason from the table, which must win.
  table_.infos.push_back(Entry("stranger", "bare"));
  table_.infos.push_back(Entry("off", "bare", "", false, "its program is missing"));
  Add(Entry("offknown", "bare", "", false, "its program is missing"));
  Add(Entry("lost", "nope", "", false, "its program is missing"));
  Add(Entry("v2", "bare"));
  // Overrides the contract version 1 that Add has just registered. The host needs 1, so "v2" is
  // listed as a harness the launcher does not run, with no capability words.
  launcher_.Knows("v2", 2);
  table_.default_name = "bare";

  auto items = H().List({}).GetItems();
  ASSERT_EQ(items.size(), 8u);

  const api::Harness& f = *items[0];
  EXPECT_EQ(f.Name, "full");
  EXPECT_EQ(f.Adapter, "full");
  EXPECT_EQ(f.Program, "/opt/full");
  EXPECT_EQ(f.Availability, api::Availability::AVAILABLE);
  EXPECT_FALSE(f.IsSetReason());
  EXPECT_FALSE(f.IsDefault);
  // The order is part of the expectation. "structured" and "resume" come from the launcher's
  // answer, "structured_supported" from having a registered adapter, and the rest from the
  // features. The adapter's own Resume feature adds no word, as the bare harness shows: it lacks
  // the feature and still has "resume".
  EXPECT_THAT(Caps(f),
              ElementsAre("structured", "resume", "structured_supported", "messages",
                          "held_requests", "model", "interrupt", "compact", "compact_instructions",
                          "live_settings", "live_mode", "mode_kept", "goal", "commands", "fork"));
  EXPECT_THAT(f.GetEfforts(), ElementsAre("low", "high"));
  EXPECT_THAT(f.GetModels(), ElementsAre("m1", "m2"));
  EXPECT_THAT(f.GetModes(),
              ElementsAre(api::AgentMode::PLAN, api::AgentMode::ASK, api::AgentMode::EDITS,
                          api::AgentMode::AUTO, api::AgentMode::DONT_ASK, api::AgentMode::BYPASS));
  EXPECT_THAT(f.GetProfiles(), ElementsAre("work", "home"));
  // No models were asked for, and the adapter knows no versions.
  EXPECT_FALSE(f.IsSetModelsStatus());
  EXPECT_FALSE(f.IsSetTested());

  const api::Harness& bare = *items[1];
  EXPECT_TRUE(bare.IsDefault);
  EXPECT_THAT(Caps(bare), ElementsAre("structured", "resume", "structured_supported"));
  // Empty lists are left unset rather than sent as empty ones, unlike the capabilities, which are
  // set even when there are none.
  EXPECT_FALSE(bare.IsSetEfforts());
  EXPECT_FALSE(bare.IsSetModes());
  EXPECT_FALSE(bare.IsSetModels());
  EXPECT_FALSE(bare.IsSetProfiles());

  struct Expect {
    const char* name;
    std::vector<std::string> caps;
    const char* reason;
  };
  // Covers which reason wins and which words remain. "lost" has no adapter, yet keeps the table's
  // reason, so a missing adapter is named only for a harness that was available until then. An
  // unavailable harness keeps the launcher's words: "offknown" has three, while "lost" lacks
  // "structured_supported" because its adapter is not registered.
  const Expect unavailable[] = {
      {"ghost", {"structured", "resume"}, "this host has no nope adapter"},
      {"stranger", {}, "the launcher does not run this harness"},
      {"off", {}, "its program is missing"},
      {"offknown", {"structured", "resume", "structured_supported"}, "its program is missing"},
      {"lost", {"structured", "resume"}, "its program is missing"},
      {"v2", {}, "the launcher does not run this harness"},
  };
  for (size_t i = 0; i < std::size(unavailable); ++i) {
    const Expect& want = unavailable[i];
    // The first two items are the available harnesses checked above, so the unavailable ones start
    // at index 2.
    const api::Harness& got = *items[i + 2];
    EXPECT_EQ(got.Name, want.name);
    EXPECT_EQ(got.Availability, api::Availability::UNAVAILABLE) << want.name;
    EXPECT_EQ(got.GetReason(), want.reason) << want.name;
    ASSERT_TRUE(got.Capabilities.has_value()) << want.name;
    EXPECT_THAT(Caps(got), ElementsAreArray(want.caps)) << want.name;
  }
}

TEST_F(HarnessesTest, EachFeatureAddsItsWord) {
  // One feature is on at a time. With all of them on, as in the listing test, two words swapped
  // between two flags would go unnoticed.
  struct Case {
    void (*set)(harness::Features&);
    const char* word;
  };
  const Case cases[] = {
      {[](harness::Features& f) { f.Messages = true; }, "messages"},
      {[](harness::Features& f) { f.HeldRequests = true; }, "held_requests"},
      {[](harness::Features& f) { f.Model = true; }, "model"},
      {[](harness::Features& f) { f.Interrupt = true; }, "interrupt"},
      {[](harness::Features& f) { f.Compact = true; }, "compact"},
      {[](harness::Features& f) { f.CompactInstructions = true; }, "compact_instructions"},
      {[](harness::Features& f) { f.LiveSettings = true; }, "live_settings"},
      {[](harness::Features& f) { f.LiveMode = true; }, "live_mode"},
      {[](harness::Features& f) { f.ModeKept = true; }, "mode_kept"},
      {[](harness::Features& f) { f.Goals = true; }, "goal"},
      {[](harness::Features& f) { f.Commands = true; }, "commands"},
      {[](harness::Features& f) { f.Fork = true; }, "fork"},
  };
  FakeTable table;
  table.infos.push_back(Entry("h", "a"));
  FakeLauncher launcher;
  launcher.Knows("h");
  for (const Case& c : cases) {
    harness::Features f;
    c.set(f);
    // A new adapter registry and a new Harnesses per case, as the features differ; the table and
    // launcher are the same for each. The registry is declared before the object that points to it
    // and so outlives it.
    harness::Adapters adapters;
    adapters.Register("a", std::make_shared<TestAdapter>(f));
    Options opt;
    opt.Harnesses = &table;
    opt.Adapters = &adapters;
    opt.Launcher = &launcher;
    Harnesses h(std::move(opt));
    auto items = h.List({}).GetItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_THAT(Caps(*items[0]),
                ElementsAre("structured", "resume", "structured_supported", c.word));
  }
}

TEST_F(HarnessesTest, ListingWithoutTableOrWithAFailingOne) {
  no_table_ = true;
  api::ListHarnessesResult none = H().List({});
  // The list must be present though empty, so a client can tell "no harnesses" from an answer
  // without the field.
  EXPECT_TRUE(none.Items.has_value());
  EXPECT_THAT(none.GetItems(), IsEmpty());
  EXPECT_EQ(H().DefaultHarness(), "");
  EXPECT_EQ(H().Info("any"), std::nullopt);

  // Whether there is a table was decided when the object was built, so a new one is needed to see
  // the failing table.
  harnesses_.reset();
  no_table_ = false;
  table_.failure = "the configuration cannot be read";
  // A listing reports a table failure under the launcher's key. The skill calls have a key of
  // their own for it, and Info passes the error on unchanged.
  Refused r = RefusalOf([&] { H().List({}); });
  EXPECT_EQ(r.key, "session.launcher_cannot_reached");
  EXPECT_EQ(r.code, api::Code::UNAVAILABLE);
  EXPECT_EQ(r.field, "");
  EXPECT_EQ(r.message, "the launcher cannot be reached: the configuration cannot be read");
}

// ---- The launcher's capabilities ----

TEST_F(HarnessesTest, CapabilitiesRefusals) {
  launcher_.Knows("h", 1, true);
  launcher_.Knows("old", 2);
  launcher::Capabilities caps = H().Capabilities("h", api::Code::FAILED_PRECONDITION);
  EXPECT_EQ(caps.ContractVersion, 1);
  EXPECT_TRUE(caps.Resume);

  struct Case {
    const char* harness;
    api::Code code;
    const char* failure;
    Refused want;
  };
  // The code the caller passes counts only for an unknown harness. The last two cases pass
  // INVALID_ARGUMENT as well and still expect UNAVAILABLE with no field, since a wrong contract
  // version or an unreachable launcher is not the request's fault.
  const Case cases[] = {
      {"x",
       api::Code::INVALID_ARGUMENT,
       "",
       {"session.launcher_unknown_harness", api::Code::INVALID_ARGUMENT, "harness",
        "the launcher does not know harness \"x\""}},
      {"x",
       api::Code::FAILED_PRECONDITION,
       "",
       {"session.launcher_unknown_harness", api::Code::FAILED_PRECONDITION, "harness",
        "the launcher does not know harness \"x\""}},
      {"old",
       api::Code::INVALID_ARGUMENT,
       "",
       {"session.launcher_speaks_contract_version_host", api::Code::UNAVAILABLE, "",
        "the launcher speaks contract version 2; this host needs 1"}},
      {"h",
       api::Code::INVALID_ARGUMENT,
       "launcher: shut down",
       {"session.launcher_cannot_reached", api::Code::UNAVAILABLE, "",
        "the launcher cannot be reached: launcher: shut down"}},
  };
  for (const Case& c : cases) {
    // Set in each case, also to the empty text, so that a failure does not carry over to a later
    // case.
    launcher_.failure = c.failure;
    Refused r = RefusalOf([&] { H().Capabilities(c.harness, c.code); });
    EXPECT_EQ(r.key, c.want.key) << c.harness;
    EXPECT_EQ(r.code, c.want.code) << c.harness;
    EXPECT_EQ(r.field, c.want.field) << c.harness;
    EXPECT_EQ(r.message, c.want.message) << c.harness;
  }
}

// ---- One harness ----

TEST_F(HarnessesTest, InfoAndUsable) {
  adapters_.Register("a", std::make_shared<TestAdapter>());
  Add(Entry("ok", "a", "/bin/ok"));
  Add(Entry("ghost", "nope"));
  Add(Entry("off", "a", "", false, "its program is missing"));
  // A second entry with a name already taken. Lookups must keep returning the first one, so the
  // expected program stays /bin/ok.
  Add(Entry("ok", "a", "/bin/second"));

  std::optional<harness::Info> ok = H().Info("ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Program, "/bin/ok");  // the first of that name
  std::optional<harness::Info> ghost = H().Info("ghost");
  ASSERT_TRUE(ghost);
  EXPECT_FALSE(ghost->Available);
  EXPECT_EQ(ghost->Reason, "this host has no nope adapter");
  // Names are matched with their case, so "Ok" is not "ok", and a missing harness is an empty
  // result here instead of an error.
  EXPECT_EQ(H().Info("Ok"), std::nullopt);

  EXPECT_NO_THROW(H().Usable("ok"));
  struct Case {
    const char* name;
    Refused want;
  };
  // The key for a missing harness ends in "_2" here, while the skill calls refuse with the same
  // message under the key without that ending. The two must not be mixed up when an expectation is
  // changed.
  const Case cases[] = {
      {"none",
       {"session.no_harness_configured_host_quav_2", api::Code::INVALID_ARGUMENT, "harness",
        "no harness \"none\" is configured on this host; quav harness list shows them"}},
      {"ghost",
       {"session.harness_unavailable", api::Code::FAILED_PRECONDITION, "harness",
        "harness ghost is unavailable: this host has no nope adapter"}},
      {"off",
       {"session.harness_unavailable", api::Code::FAILED_PRECONDITION, "harness",
        "harness off is unavailable: its program is missing"}},
  };
  for (const Case& c : cases) {
    Refused r = RefusalOf([&] { H().Usable(c.name); });
    EXPECT_EQ(r.key, c.want.key) << c.name;
    EXPECT_EQ(r.code, c.want.code) << c.name;
    EXPECT_EQ(r.field, c.want.field) << c.name;
    EXPECT_EQ(r.message, c.want.message) << c.name;
  }

  table_.failure = "table: gone";
  // Written out instead of using RefusalOf because the exception's type matters: Info must let the
  // table's own base::Error through. The typed error is caught first so that a wrapped failure is
  // reported as what it is.
  try {
    H().Info("ok");
    ADD_FAILURE() << "Info did not fail";
  } catch (const fail::Error&) {
    ADD_FAILURE() << "the table's failure became a typed error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "table: gone");
  }
  // The same table failure does become a typed refusal when it comes through Usable.
  Refused r = RefusalOf([&] { H().Usable("ok"); });
  EXPECT_EQ(r.key, "session.launcher_cannot_reached");
  EXPECT_EQ(r.message, "the launcher cannot be reached: table: gone");
}

// ---- Versions ----

TEST_F(HarnessesTest, VersionFactsAndChecks) {
  struct Case {
    const char* name;
    const char* tested;
    const char* oldest;  // empty: the adapter knows no oldest version
    const char* prints;  // empty: the program is not there
    const char* version;
    const char* warning;  // after "<program> <version> "
    int ok;               // -1: no device check
  };
  const char* kNewer =
      " is newer than 2.1, the version quav's adapter was checked against: sessions start, but "
      "turns, messages or permission prompts may be misread until quav is updated";
  const char* kOlder =
      " is older than 2.1.299, the oldest version quav supports: sessions start, but its "
      "background work, turns or permission prompts may be misread until it is updated";
  // The comparison goes only as deep as the tested version: against 2.1, 2.2.0 is newer, but
  // 2.1.40 is not and gives no warning. Parts compare as numbers against the oldest version:
  // 2.1.250 is below 2.1.299 and 2.1.300 above it. "missing" has no file and "silent" prints text
  // without a version; both end with an empty version and no check.
  const Case cases[] = {
      {"newer", "2.1", "", "tool 2.2.0", "2.2.0", kNewer, -1},
      {"patch", "2.1", "", "tool 2.1.40 (build 7)", "2.1.40", "", -1},
      {"older", "2.1", "2.1.299", "2.1.250", "2.1.250", kOlder, 0},
      {"floor", "2.1", "2.1.299", "2.1.300", "2.1.300", "", 1},
      {"missing", "2.1", "2.1.299", "", "", "", -1},
      {"silent", "2.1", "2.1.299", "no version", "", "", -1},
  };
  for (const Case& c : cases) {
    // For an empty text only the path is built and no file is written, which makes the program a
    // missing one.
    std::string program = *c.prints ? Tool(c.name, c.prints) : dir_.path() + "/" + c.name;
    std::shared_ptr<harness::Adapter> adapter;
    if (*c.oldest) {
      adapter = std::make_shared<FlooredAdapter>(c.tested, c.oldest);
    } else {
      adapter = std::make_shared<VersionedAdapter>(c.tested);
    }
    adapters_.Register(c.name, adapter);
    Add(Entry(c.name, c.name, program));
  }
  // Not asked: a harness that is not available, or whose adapter knows no version.
  adapters_.Register("plain", std::make_shared<TestAdapter>());
  Add(Entry("plain", "plain", Tool("plain", "1.0")));
  // Reuses the adapter registered for "floor", which knows both versions, so being unavailable is
  // the only thing that can keep this harness from being checked.
  Add(Entry("off", "floor", Tool("off", "1.0"), false, "switched off"));

  auto items = H().List({}).GetItems();
  std::vector<api::DeviceCheck> checks = H().VersionChecks(base::Context());
  ASSERT_EQ(items.size(), std::size(cases) + 2);
  std::map<std::string, api::DeviceCheck> by_harness;
  // Looked up by harness name, so the test does not depend on the order of the checks.
  for (const auto& check : checks) by_harness[check.GetHarness()] = check;
  // Only "older" and "floor" qualify: "newer" and "patch" have no oldest version, and "missing"
  // and "silent" told no version.
  EXPECT_EQ(checks.size(), 2u);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const api::Harness& item = *items[i];
    EXPECT_EQ(item.GetTested(), c.tested) << c.name;
    EXPECT_EQ(item.IsSetVersion(), *c.version != '\0') << c.name;
    EXPECT_EQ(item.GetVersion(), c.version) << c.name;
    if (*c.warning) {
      // The warning starts with the program as the table names it, here the full path of the
      // script.
      EXPECT_EQ(item.GetWarning(), item.Program + " " + c.version + c.warning) << c.name;
    } else {
      EXPECT_FALSE(item.IsSetWarning()) << c.name;
    }
    auto check = by_harness.find(c.name);
    if (c.ok < 0) {
      EXPECT_EQ(check, by_harness.end()) << c.name;
      continue;
    }
    ASSERT_NE(check, by_harness.end()) << c.name;
    EXPECT_EQ(check->second.Name, std::string("harness.") + c.name);
    EXPECT_EQ(check->second.Ok, c.ok == 1) << c.name;
    EXPECT_EQ(check->second.GetVersion(), c.version);
    EXPECT_EQ(check->second.GetRequired(), c.oldest);
    EXPECT_EQ(check->second.GetCommand(), "tool update");
  }
  // The tested version is left out for both extra harnesses: the plain adapter knows none, and the
  // other one is unavailable, even though its adapter does know one.
  EXPECT_FALSE(items[std::size(cases)]->IsSetTested());
  EXPECT_FALSE(items[std::size(cases) + 1]->IsSetTested());
}

TEST_F(HarnessesTest, VersionChecksNeverFail) {
  // One adapter serves two harnesses and each still gets its own check, unlike skills, which are
  // listed once per adapter. "ghost" gets none, as its adapter is not registered.
  adapters_.Register("a", std::make_shared<FlooredAdapter>("2.1", "2.0"));
  Add(Entry("h", "a", Tool("h", "2.5")));
  Add(Entry("g", "a", Tool("g", "2.6")));
  Add(Entry("ghost", "nope", Tool("ghost", "2.5")));
  EXPECT_EQ(H().VersionChecks(base::Context()).size(), 2u);

  // The context has ended before the call starts, so no check may be returned even though two
  // harnesses qualify.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THAT(H().VersionChecks(base::Context(stop.get_token())), IsEmpty());

  // A table that cannot be read gives an empty list here, where List would throw.
  table_.failure = "table: gone";
  EXPECT_THAT(H().VersionChecks(base::Context()), IsEmpty());

  harnesses_.reset();
  no_table_ = true;
  EXPECT_THAT(H().VersionChecks(base::Context()), IsEmpty());
}

TEST_F(HarnessesTest, VersionProbedOncePerProgramFileAndTime) {
  // The script appends a line to this file each time it runs, so the number of newlines is the
  // number of real probes. It also prints its argument: "countme -v 4.2.1" must still give 4.2.1.
  std::string runs = dir_.path() + "/runs";
  std::string tool = dir_.path() + "/countme";
  base::WriteFileAtomic(tool, "#!/bin/sh\necho run >> " + runs + "\necho \"countme $1 4.2.1\"\n",
                        0755);
  auto probes = [&] {
    std::string text = base::ReadFile(runs);
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(H().VersionOf(tool, {"-v"}), "4.2.1");
  EXPECT_EQ(H().VersionOf(tool, {"-v"}), "4.2.1");
  EXPECT_EQ(probes(), 1);

  // A bare name is found on the search path: the same file, so the same probe.
  const char* old_path = ::getenv("PATH");
  // Copied before PATH is changed, because setenv may overwrite the memory getenv returned.
  std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (dir_.path() + ":" + saved).c_str(), 1);
  EXPECT_EQ(H().VersionOf("countme", {"-v"}), "4.2.1");
  EXPECT_EQ(H().VersionOf("no-such-program-here", {"-v"}), "");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(probes(), 1);

  // A replaced program is probed again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  // Moves the modification time to 1,000,000 seconds after the epoch and leaves the access time
  // alone. The contents stay the same, so the changed time alone must cause the second probe.
  ASSERT_EQ(::utimensat(AT_FDCWD, tool.c_str(), times, 0), 0);
  EXPECT_EQ(H().VersionOf(tool, {"-v"}), "4.2.1");
  EXPECT_EQ(probes(), 2);
}

// ---- Models ----

class ModelsTest : public HarnessesTest {
 protected:
  // Set in the constructor, before a test body can call H(), because the clock is taken when the
  // object is built.
  ModelsTest() { clock_ = &fake_; }

  // Runs the listing on a task of its own, so that the test can move the clock meanwhile.
  void ListLater(api::ListHarnessesRequest req) {
    listed_ = std::make_unique<base::Signal>();
    // The result is stored before the signal is given, so a test that sees the signal finds the
    // listing complete.
    lister_ = std::jthread([this, req] {
      result_ = H().List(req);
      listed_->Notify();
    });
  }
  std::vector<std::shared_ptr<api::Harness>> Listed() {
    EXPECT_TRUE(listed_->Wait(base::Context().WithTimeout(20 * base::kSecond)));
    // Ends the thread that wrote result_ before it is read. A thread can be joined once, so each
    // ListLater goes with exactly one Listed.
    lister_.join();
    return result_.GetItems();
  }

  base::FakeTime fake_{base::Time{}};
  std::jthread lister_;
  std::unique_ptr<base::Signal> listed_;
  api::ListHarnessesResult result_;
};

// The parts in order are the models, their labels, the default model, the status and the reason.
// The empty reason must leave the field unset in the listing.
harness::ModelList Quick(const base::Context&) {
  return harness::ModelList{{"big", "small"}, {{"big", "Big"}}, "small", "listed", ""};
}

TEST_F(ModelsTest, ListersThatAnswerGiveTheirListsAndTheOthersStayConfigured) {
  adapters_.Register("quick", std::make_shared<ListingAdapter>(Quick));
  // A lister that answers but has no models: its status and reason are passed on, and the empty
  // default model stays unset.
  adapters_.Register(
      "partial", std::make_shared<ListingAdapter>([](const base::Context&) {
        return harness::ModelList{{}, {}, "", "configured", "the account lists no models"};
      }));
  adapters_.Register("fixed", std::make_shared<TestAdapter>(ModelFeatures({"one"})));
  adapters_.Register("nomodel", std::make_shared<TestAdapter>());
  Add(Entry("quick", "quick", "/bin/quick"));
  Add(Entry("partial", "partial"));
  Add(Entry("fixed", "fixed"));
  Add(Entry("nomodel", "nomodel"));
  // Shares the adapter that would answer "big" and "small". Since this harness is unavailable its
  // lister is not asked, and the item shows only the configured "fixed".
  Add(Entry("off", "quick", "", false, "switched off"));

  // Every lister answers at once: no time needs to pass.
  auto items = H().List({.Models = true}).GetItems();
  ASSERT_EQ(items.size(), 5u);
  const api::Harness& quick = *items[0];
  EXPECT_THAT(quick.GetModels(), ElementsAre("big", "small"));
  EXPECT_EQ(quick.GetModelLabels(), (std::map<std::string, std::string>{{"big", "Big"}}));
  EXPECT_EQ(quick.GetDefaultModel(), "small");
  EXPECT_EQ(quick.GetModelsStatus(), "listed");
  EXPECT_FALSE(quick.IsSetModelsReason());

  const api::Harness& partial = *items[1];
  EXPECT_EQ(partial.GetModelsStatus(), "configured");
  EXPECT_EQ(partial.GetModelsReason(), "the account lists no models");
  EXPECT_FALSE(partial.IsSetDefaultModel());

  // An adapter without a lister counts as "configured" with no reason, as nothing failed.
  const api::Harness& fixed = *items[2];
  EXPECT_EQ(fixed.GetModelsStatus(), "configured");
  EXPECT_THAT(fixed.GetModels(), ElementsAre("one"));
  EXPECT_FALSE(fixed.IsSetModelsReason());

  // Without the capability, no model fields at all; unavailable, the features' models alone.
  const api::Harness& nomodel = *items[3];
  EXPECT_FALSE(nomodel.IsSetModels());
  const api::Harness& off = *items[4];
  EXPECT_THAT(off.GetModels(), ElementsAre("fixed"));
  for (const api::Harness* none : {&nomodel, &off}) {
    EXPECT_FALSE(none->IsSetModelLabels()) << none->Name;
    EXPECT_FALSE(none->IsSetDefaultModel()) << none->Name;
    EXPECT_FALSE(none->IsSetModelsStatus()) << none->Name;
    EXPECT_FALSE(none->IsSetModelsReason()) << none->Name;
  }
}

TEST_F(ModelsTest, ListingStopsWaitingAtItsLimit) {
  struct Case {
    base::Duration launcher_timeout;
    base::Duration limit;
  };
  // The wait is the shorter of the model limit and the launcher timeout. Zero stands for the
  // launcher's 10 s, so 4 s applies; with a timeout of 1 s the listing stops after 1 s.
  const Case cases[] = {
      {base::Duration::zero(), kModelListWait},  // 10 s for the launcher: 4 s
      {base::kSecond, base::kSecond},            // a shorter launcher timeout wins
  };
  for (const Case& c : cases) {
    // The old object goes first, while the adapters it points to still exist. The new one then
    // picks up this case's launcher timeout.
    harnesses_.reset();
    adapters_ = harness::Adapters();
    table_.infos.clear();
    launcher_timeout_ = c.launcher_timeout;
    // Waits out its scope and answers only once the listing has returned.
    base::Signal late_done;
    base::Signal release;
    adapters_.Register("late", std::make_shared<ListingAdapter>([&](const base::Context& ctx) {
                         // Returns when the scope ends through its deadline. The wait for release
                         // then keeps the lister busy until after the listing is back, so a
                         // listing that waited for its listers to finish would hang here.
                         base::Signal never;
                         never.Wait(ctx);
                         release.Wait();
                         late_done.Notify();
                         return Quick(ctx);
                       }));
    // Answers only when cancelled: its scope must be ended as the listing returns.
    base::Signal stuck_done;
    adapters_.Register("stuck", std::make_shared<ListingAdapter>([&](const base::Context& ctx) {
                         base::Signal never;
                         // The new context takes over only the stop signal and not the deadline.
                         // Passing time cannot wake this lister, which is why it is not among the
                         // two sleepers counted below and why it proves that the listing cancels
                         // its listers.
                         never.Wait(base::Context(ctx.stop()));
                         stuck_done.Notify();
                         return Quick(ctx);
                       }));
    Add(Entry("late", "late"));
    Add(Entry("stuck", "stuck"));

    ListLater({.Models = true});
    // The listing's own wait and the late lister's.
    fake_.AwaitSleepers(2);
    // Goes to one millisecond before the limit, 3.999 s in the first case, where the listing must
    // still be waiting. The next step reaches the limit exactly.
    fake_.Advance(c.limit - base::kMillisecond);
    EXPECT_FALSE(listed_->Notified());
    fake_.Advance(base::kMillisecond);
    auto items = Listed();
    // Given only after the listing has returned, which shows that the late lister did not hold it
    // up.
    release.Notify();
    ASSERT_EQ(items.size(), 2u);
    for (size_t i : {0, 1}) {
      EXPECT_EQ(items[i]->GetModelsStatus(), "configured") << items[i]->Name;
      EXPECT_EQ(items[i]->GetModelsReason(), "the model list took longer than 4s");
      EXPECT_THAT(items[i]->GetModels(), ElementsAre("fixed"));
    }
    // Both listers must come to their end after the listing has gone on without them. These waits
    // also keep the loop's signals alive until the listers have reached their last use of them.
    EXPECT_TRUE(late_done.Wait(base::Context().WithTimeout(20 * base::kSecond)));
    EXPECT_TRUE(stuck_done.Wait(base::Context().WithTimeout(20 * base::kSecond)));
  }
}

TEST_F(ModelsTest, ListersRunWithTheNamedProfile) {
  auto lister = std::make_shared<ListingAdapter>(Quick);
  adapters_.Register("l", lister);
  harness::Info info = Entry("h", "l", "/bin/h");
  // A is set by both the harness and the profile, B only here and C only in the profile. With
  // "work" the lister must see A=profile, B=b and C=c, so the profile wins and the rest is merged.
  info.Env = {{"A", "harness"}, {"B", "b"}};
  Add(info);
  harness::Profile work;
  work.Name = "work";
  work.Env = {{"A", "profile"}, {"C", "c"}};
  harness::Profile bare;
  bare.Name = "bare";
  // Assigned before the first H(), which copies the function into the object.
  profile_named_ = [&](const std::string& harness,
                       const std::string& name) -> std::optional<harness::Profile> {
    if (harness != "h") return std::nullopt;
    if (name == "work") return work;
    if (name == "bare") return bare;
    // A profile that cannot be read must not fail the listing: the lister is asked with the
    // harness's own environment and no profile, just as for an unknown name.
    if (name == "broken") throw base::Error("profiles cannot be read");
    return std::nullopt;
  };
  struct Case {
    const char* profile;
    harness::StringMap env;
    std::optional<harness::Profile> got;
  };
  const Case cases[] = {
      {"work", {{"A", "profile"}, {"B", "b"}, {"C", "c"}}, work},
      {"bare", {{"A", "harness"}, {"B", "b"}}, bare},
      {"other", {{"A", "harness"}, {"B", "b"}}, std::nullopt},
      {"broken", {{"A", "harness"}, {"B", "b"}}, std::nullopt},
      {"", {{"A", "harness"}, {"B", "b"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    api::ListHarnessesRequest req{.Models = true, .Profile = std::string(c.profile)};
    H().List(req);
    // The lister records under this lock, possibly on another task, so the test reads under it
    // too.
    std::lock_guard lock(lister->mu);
    EXPECT_EQ(lister->asked_program, "/bin/h");
    EXPECT_EQ(lister->asked_env, c.env) << c.profile;
    EXPECT_EQ(lister->asked_profile, c.got) << c.profile;
  }
}

// ---- Skills ----

class SkillsTest : public HarnessesTest {
 protected:
  // A skill folder below <root>/skills holding SKILL.md.
  void Skill(const std::string& root, const std::string& folder, const std::string& text) {
    base::MakeDirs(root + "/skills/" + folder);
    base::WriteFileAtomic(root + "/skills/" + folder + "/SKILL.md", text);
  }
  // The skill's name comes from this header and not from its folder. The body is there so that the
  // tests can see that the content is the whole file, header included.
  static std::string Front(const std::string& name, const std::string& description) {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody of " + name + "\n";
  }

  void SetUp() override {
    home_ = dir_.path() + "/home";
    // Two folders share the skill name "alpha", and the one that sorts last by path is written
    // first. The listing can put "beta" before "zeta" only by sorting on the path when names are
    // equal.
    Skill(home_, "zeta", Front("alpha", "the second alpha"));
    Skill(home_, "beta", Front("alpha", "the first alpha"));
    Skill(home_, "gamma", Front("gamma", "g"));
    // One byte over the limit. Such a skill must stay in the list with an error rather than
    // disappear.
    Skill(home_, "huge", std::string(harness::skillfile::kMaxSkillBytes + 1, 'x'));
    reader_ = std::make_shared<SkillsAdapter>(home_);
    adapters_.Register("reader", reader_);
    auto lost = std::make_shared<SkillsAdapter>(home_);
    lost->root_failure = "no home folder";
    adapters_.Register("lost", lost);
    auto unreadable = std::make_shared<SkillsAdapter>(home_);
    unreadable->read_failure = "permission denied";
    adapters_.Register("unreadable", unreadable);
    adapters_.Register("plain", std::make_shared<TestAdapter>());
    // "first" and "second" share an adapter, with "plain" between them, so that listing an adapter
    // once is tested with entries that are not neighbours.
    Add(Entry("first", "reader"));
    Add(Entry("plain", "plain"));
    Add(Entry("second", "reader"));
    Add(Entry("lost", "lost"));
    // Switched off, yet its entry is still expected in the skills listing: reading skills does not
    // need a usable harness.
    Add(Entry("unreadable", "unreadable", "", false, "switched off"));
  }

  static std::vector<std::string> Paths(const api::HarnessSkills& entry) {
    std::vector<std::string> out;
    for (const auto& s : entry.GetSkills()) out.push_back(s->Path);
    return out;
  }

  std::string home_;
  std::shared_ptr<SkillsAdapter> reader_;
};

TEST_F(SkillsTest, EachAdapterListedOnceUnderItsFirstHarness) {
  auto entries = H().ListSkills({}).GetHarnesses();
  // Five harnesses give three entries: "second" repeats the adapter of "first", and "plain" has an
  // adapter that reads no skills. The two failing adapters keep their entries, each with its
  // error.
  ASSERT_EQ(entries.size(), 3u);

  const api::HarnessSkills& first = *entries[0];
  EXPECT_EQ(first.Harness, "first");
  EXPECT_EQ(first.Adapter, "reader");
  EXPECT_EQ(first.Folder, home_ + "/skills");
  EXPECT_FALSE(first.IsSetError());
  EXPECT_FALSE(first.More);
  // By name, then by path.
  EXPECT_THAT(Paths(first), ElementsAre("skills/beta/SKILL.md", "skills/zeta/SKILL.md",
                                        "skills/gamma/SKILL.md", "skills/huge/SKILL.md"));
  const api::HarnessSkill& alpha = *first.GetSkills()[0];
  EXPECT_EQ(alpha.Name, "alpha");
  EXPECT_EQ(alpha.Description, "the first alpha");
  EXPECT_EQ(alpha.Content, Front("alpha", "the first alpha"));
  EXPECT_FALSE(alpha.IsSetError());
  EXPECT_EQ(first.GetSkills()[3]->GetError(), "over 256 KiB, not read");

  EXPECT_EQ(entries[1]->Harness, "lost");
  EXPECT_EQ(entries[1]->GetError(), "its folder cannot be found: no home folder");
  EXPECT_EQ(entries[1]->Folder, "");
  // A failed entry still carries a skills list, which is empty, next to its error.
  EXPECT_TRUE(entries[1]->Skills.has_value());
  EXPECT_THAT(entries[1]->GetSkills(), IsEmpty());

  EXPECT_EQ(entries[2]->Harness, "unreadable");
  EXPECT_EQ(entries[2]->GetError(), "permission denied");
  EXPECT_THAT(entries[2]->GetSkills(), IsEmpty());

  // Asked by name, the second harness on the adapter gets the entry.
  auto second = H().ListSkills({.Harness = std::string("second")}).GetHarnesses();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->Harness, "second");
  EXPECT_EQ(second[0]->GetSkills().size(), 4u);
}

TEST_F(SkillsTest, ListingRefusals) {
  struct Case {
    const char* harness;
    const char* table_failure;
    Refused want;
  };
  // "plain" exists but cannot read skills, and "nothere" does not exist; both are refused on the
  // field "harness". The last case names a harness that would work, so only the table can be the
  // cause, and no field is named.
  const Case cases[] = {
      {"plain",
       "",
       {"session.harness_reads_no_skills_host", api::Code::INVALID_ARGUMENT, "harness",
        "harness plain reads no skills this host can read"}},
      {"nothere",
       "",
       {"session.no_harness_configured_host_quav", api::Code::INVALID_ARGUMENT, "harness",
        "no harness \"nothere\" is configured on this host; quav harness list shows them"}},
      {"first",
       "table: gone",
       {"session.harness_table_cannot_read", api::Code::UNAVAILABLE, "",
        "the harness table cannot be read: table: gone"}},
  };
  for (const Case& c : cases) {
    // Set in each case, so the failure of one does not leak into the next.
    table_.failure = c.table_failure;
    Refused r = RefusalOf([&] { H().ListSkills({.Harness = std::string(c.harness)}); });
    EXPECT_EQ(r.key, c.want.key) << c.harness;
    EXPECT_EQ(r.code, c.want.code) << c.harness;
    EXPECT_EQ(r.field, c.want.field) << c.harness;
    EXPECT_EQ(r.message, c.want.message) << c.harness;
  }
}

TEST_F(SkillsTest, HarnessSkillsDeviceCallLeavesContentOutAndCutsDescriptions) {
  // Two-byte characters: the cut counts characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 1100; ++i) long_text += "é";
  std::string fits;
  // Exactly 1024 characters, which is 2048 bytes, and kept whole. The 1100 characters above are
  // cut to 1023 plus the ellipsis, again 1024 in all. A cut that counted bytes would shorten this
  // text too.
  for (int i = 0; i < 1024; ++i) fits += "é";
  Skill(home_, "long", Front("long", long_text));
  Skill(home_, "fits", Front("fits", fits));

  auto entries = H().AnswerSkills().GetHarnesses();
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, std::string> descriptions;
  for (const auto& s : entries[0]->GetSkills()) {
    EXPECT_EQ(s->Content, "") << s->Path;
    // The two skills named "alpha" fall on one key here, so only skills with a name of their own
    // are checked below.
    descriptions[s->Name] = s->Description;
  }
  std::string cut;
  for (int i = 0; i < 1023; ++i) cut += "é";
  EXPECT_EQ(descriptions["long"], cut + "…");
  EXPECT_EQ(descriptions["fits"], fits);
  EXPECT_EQ(descriptions["gamma"], "g");
  EXPECT_EQ(entries[1]->GetError(), "its folder cannot be found: no home folder");
}

TEST_F(SkillsTest, HarnessSkillDeviceCall) {
  // Asked through the second harness on the adapter, the answer names that harness. The path
  // decides between the two skills called "alpha", and "zeta" holds the second one.
  api::HarnessSkills one = H().AnswerSkill({.Harness = "second", .Path = "skills/zeta/SKILL.md"});
  EXPECT_EQ(one.Harness, "second");
  EXPECT_EQ(one.Adapter, "reader");
  ASSERT_EQ(one.GetSkills().size(), 1u);
  EXPECT_EQ(one.GetSkills()[0]->Content, Front("alpha", "the second alpha"));
  EXPECT_FALSE(one.More);

  // The path must match in full: the skill's folder without the file name finds nothing. That
  // gives an empty list and not a refusal.
  api::HarnessSkills none = H().AnswerSkill({.Harness = "first", .Path = "skills/zeta"});
  EXPECT_EQ(none.Harness, "first");
  EXPECT_TRUE(none.Skills.has_value());
  EXPECT_THAT(none.GetSkills(), IsEmpty());

  struct Case {
    const char* harness;
    const char* path;
    Refused want;
  };
  // The two missing arguments are refused without a field, while a harness that is unknown or
  // reads no skills is refused on "harness".
  const Case cases[] = {
      {"",
       "skills/zeta/SKILL.md",
       {"session.harness_required", api::Code::INVALID_ARGUMENT, "", "harness is required"}},
      {"first", "", {"session.path_required", api::Code::INVALID_ARGUMENT, "", "path is required"}},
      {"plain",
       "x",
       {"session.harness_reads_no_skills_host", api::Code::INVALID_ARGUMENT, "harness",
        "harness plain reads no skills this host can read"}},
      {"nothere",
       "x",
       {"session.no_harness_configured_host_quav", api::Code::INVALID_ARGUMENT, "harness",
        "no harness \"nothere\" is configured on this host; quav harness list shows them"}},
  };
  for (const Case& c : cases) {
    Refused r = RefusalOf([&] { H().AnswerSkill({.Harness = c.harness, .Path = c.path}); });
    EXPECT_EQ(r.key, c.want.key) << c.harness << " " << c.path;
    EXPECT_EQ(r.code, c.want.code);
    EXPECT_EQ(r.field, c.want.field);
    EXPECT_EQ(r.message, c.want.message);
  }
}

TEST_F(SkillsTest, MoreIsNotAnsweredForOneSkill) {
  // Drops the object and the harnesses from SetUp, so that the listing holds only the capped
  // adapter added next. The skill folders on disk stay.
  harnesses_.reset();
  adapters_ = harness::Adapters();
  table_.infos.clear();
  // The home folder holds four skills, so a cap of 2 makes the listing say there is more.
  adapters_.Register("few", std::make_shared<SkillsAdapter>(home_, 2));
  Add(Entry("few", "few"));
  auto listed = H().ListSkills({}).GetHarnesses();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]->More);
  std::string path = listed[0]->GetSkills()[0]->Path;
  api::HarnessSkills one = H().AnswerSkill({.Harness = "few", .Path = path});
  // The read behind this answer was cut short as well, but for a single skill that says nothing
  // useful, so the flag must be cleared.
  EXPECT_FALSE(one.More);
  EXPECT_EQ(one.GetSkills().size(), 1u);
}

}  // namespace
}  // namespace quav::session::harnesses
