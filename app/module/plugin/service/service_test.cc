/*
 * Drives the plugin service through its public calls over a store in a temporary folder, with fake
 * processes, a fake clock and a fake sign-in. PluginTest holds those parts; a test builds the
 * service with Make, installs plugins from folders it writes, and calls Start when it wants
 * supervised runs. Each start then arrives in a queue, and the test ends the process and moves the
 * clock itself, waiting on the service's change signal in between. CatalogueTest adds a folder, or
 * an HTTPS server, that offers packages. Refusals are compared by key, message and field.
 */
#include "app/module/plugin/service/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/caller/releases/releases.h"
#include "app/dbschema/plugin/steps.h"
#include "app/internal/httpclient/client.h"
#include "app/internal/httpclient/test_certs.h"
#include "app/internal/httpclient/test_server.h"
#include "app/internal/release/tar_testing.h"
#include "app/internal/store/store.h"
#include "app/internal/store/testutil.h"
#include "app/module/records/service/service.h"
#include "app/port/server.h"
#include "app/port/testing/signed_in.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/http.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/temp_dir.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/plugin.h"
#include "server/api/routes/routes.h"

namespace quav::plugin::service {
namespace {

using namespace std::chrono_literals;

// A process the test ends: Exit delivers its reason; Stop is counted, and ends it unless it
// ignores the stop.
class FakeProc : public Proc {
 public:
  std::vector<std::string> command;
  std::string dir;
  std::map<std::string, std::string> env;
  std::string input;
  bool ignore_stop = false;
  std::atomic<int> stops{0};

  int Pid() override { return 4242; }
  std::shared_ptr<base::Queue<std::string>> Lines() override { return lines_; }
  std::shared_ptr<base::Queue<std::string>> Exited() override { return exited_; }
  // With ignore_stop set the stop is counted and nothing else happens, so the process lives on
  // until the test calls Exit; that is how the close test reaches the service's waiting time.
  void Stop() override {
    ++stops;
    if (!ignore_stop) Exit("it exited with -1");
  }
  void Exit(std::string why) {
    // The reason is queued before the output closes, so a reader that sees the output end can find
    // the reason there already.
    exited_->TryPush(std::move(why));
    lines_->Close();
  }

 private:
  std::shared_ptr<base::Queue<std::string>> lines_ = std::make_shared<base::Queue<std::string>>();
  std::shared_ptr<base::Queue<std::string>> exited_ = std::make_shared<base::Queue<std::string>>(1);
};

// Runs fn and answers the typed failure it throws, so a test can compare key, message or field in
// one expression. Any other outcome is recorded as a test failure, and PluginHostLeaving is then
// answered merely to have a value.
fail::Error Refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a typed failure: " << e.what();
  }
  ADD_FAILURE() << "no failure";
  return fail::PluginHostLeaving();
}

// A .tar.gz of the files.
std::string TarGz(const std::map<std::string, std::string>& files) {
  std::string tar;
  for (const auto& [name, data] : files) tar += release::testing::TarMember(name, data);
  return release::testing::Gzip(tar + release::testing::TarEnd());
}

// Members are destroyed in reverse order, so s_ goes before the store, clock, login and releases
// it holds bare pointers to, and before the queue and mutex its callbacks use. Keep s_ below all
// of them.
class PluginTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"plugin_service"};
  base::FakeTime clock_{base::FromUnixMilli(1'700'000'000'000)};
  port::testing::FakeSignedIn login_{
      port::Login{.Server = "https://account.test", .Token = "tk", .AccountID = "ac_1"}};
  releases::Releases releases_;
  std::mutex mu_;
  std::string index_;
  base::Queue<std::shared_ptr<FakeProc>> started_;
  bool ignore_stop_ = false;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> s_;
  int ids_ = 0;

  // Opens the store and brings the plugin schema up, but makes no service: a test first settles
  // its options, then calls Make.
  void SetUp() override {
    st_ = store::Open(store::testing::TestOptions(tmp_.path() + "/owner"));
    st_->Migrate(dbschema::plugin::kService, dbschema::plugin::Steps());
  }
  // Closes the service while the parts its supervisors use still exist. Some tests have closed it
  // already, so Close has to bear a second call, and s_ is null in a test that ended before Make.
  void TearDown() override {
    if (s_) s_->Close();
  }
  // Signs in as the account; empty: signs out.
  void SignIn(std::string account) {
    login_.Change([&](port::Login& l, bool& in) {
      in = !account.empty();
      if (in) l.AccountID = std::move(account);
    });
  }

  // Backoff and MaxFailures stay unset, so the constructor's one second and five failures apply,
  // and the restart tests count on them.
  Options Opts() {
    Options o;
    o.DataDir = tmp_.path() + "/owner";
    o.Socket = "/run/quav.sock";
    o.Login = &login_;
    o.Now = &clock_;
    o.Releases = &releases_;
    o.Index = [this] {
      std::lock_guard lock(mu_);
      return index_;
    };
    // Sealing is a visible prefix of 7 characters, so a test can see in the store whether a value
    // was sealed; Unseal cuts the same 7 off.
    o.Seal = [](std::string_view v) { return "sealed:" + std::string(v); };
    o.Unseal = [](std::string_view v) { return std::string(v.substr(7)); };
    o.Start = [this](const std::vector<std::string>& command, const std::string& dir,
                     const std::map<std::string, std::string>& env, const std::string& input) {
      // The process is filled in before it is pushed, since the test may pop and read it on its
      // own thread at once.
      auto p = std::make_shared<FakeProc>();
      p->command = command;
      p->dir = dir;
      p->env = env;
      p->input = input;
      p->ignore_stop = ignore_stop_;
      started_.Push(p);
      return p;
    };
    return o;
  }
  Service& Make(Options o) {
    s_ = std::make_unique<Service>(st_.get(), std::move(o));
    return *s_;
  }
  Service& Make() { return Make(Opts()); }

  // A plugin folder with the manifest.
  std::string Folder(const std::string& name, const std::string& manifest) {
    const std::string dir = tmp_.path() + "/src/" + name;
    base::MakeDirs(dir, 0755);
    base::WriteFileAtomic(dir + "/plugin.json", manifest, 0644);
    return dir;
  }
  // Without an id each write gets one of its own (cmd-1, cmd-2 and so on). A test passes an id
  // when it wants to use the same one again.
  std::shared_ptr<api::WriteMeta> Meta(std::string id = "") {
    auto m = std::make_shared<api::WriteMeta>();
    m->CommandID = id.empty() ? fmt::format("cmd-{}", ++ids_) : id;
    return m;
  }
  api::PluginResult Install(const std::string& path, bool replace = false,
                            std::vector<std::string> without = {}, std::string id = "") {
    api::InstallPluginRequest req;
    req.WriteMeta = Meta(id);
    req.Path = path;
    if (replace) req.Replace = true;
    if (!without.empty()) req.Without = without;
    return s_->InstallPlugin(base::Context(), req);
  }
  api::PluginNameRequest Named(const std::string& name, std::string id = "") {
    api::PluginNameRequest req;
    req.WriteMeta = Meta(id);
    req.Name = name;
    return req;
  }
  api::Plugin Get(const std::string& name) {
    api::GetPluginRequest req;
    req.Name = name;
    return *s_->GetPlugin(req).Plugin;
  }
  // Waits until the plugin's state is `state`.
  api::Plugin AwaitState(const std::string& name, api::PluginState state) {
    for (;;) {
      // The signal is taken before the record is read. The other way round, a change between the
      // two would fire the earlier signal unseen, and the wait would last until the next change.
      // The 20 seconds count for each wait, not for the whole call.
      std::shared_ptr<const base::Signal> moved = s_->Changed();
      api::Plugin p = Get(name);
      if (p.State == state) return p;
      if (!moved->Wait(base::Context().WithTimeout(20s))) {
        ADD_FAILURE() << name << " never reached state " << static_cast<int>(state) << ", is "
                      << static_cast<int>(p.State) << ": " << p.GetReason();
        return p;
      }
    }
  }
  std::shared_ptr<FakeProc> NextStart() {
    // Waits for the service's next start. On a timeout it answers a process the service does not
    // know, so that callers may use the pointer and the test ends by the recorded failure, not a
    // crash.
    auto p = started_.Pop(base::Context().WithTimeout(20s));
    if (!p) {
      ADD_FAILURE() << "no start";
      return std::make_shared<FakeProc>();
    }
    return *p;
  }
};

// The plugin that many tests install. They rely on its shape: one grant required and one optional,
// settings in the order token, mode, note (read by index), a default for mode alone, and 1.0 as
// the text they replace to get another version.
constexpr char kRuns[] = R"({"name":"p","version":"1.0","command":["./run","-v"],
  "grants":[{"op":"session.SendMessage"},{"op":"session.ListSessions","optional":true}],
  "settings":[{"name":"token","kind":"text","secret":true},{"name":"mode","kind":"enum",
  "choices":["a","b"],"default_value":"a"},{"name":"note","kind":"text"}]})";

TEST_F(PluginTest, RecordsOfInstalledPlugins) {
  Options o = Opts();
  Make(o);
  EXPECT_TRUE(s_->ListPlugins({}).Items.has_value());
  EXPECT_TRUE(s_->ListPlugins({}).Items->empty());

  Install(Folder("p", kRuns));
  Install(Folder("tools", R"({"name":"tools","tools":[{"name":"search","command":["x"]}]})"));
  Install(Folder("lin", R"({"name":"lin","command":["x"],"systems":["linux"]})"));
  api::Plugin p = Get("p");
  // No Start was called, so p has no runner: it is enabled, it has a command, and packRead falls
  // through to WAITING with the resident-host reason.
  EXPECT_EQ(p.State, api::PluginState::WAITING);
  EXPECT_EQ(p.GetReason(), "a resident host runs plugins (quav serve, or a UI's)");
  EXPECT_EQ(p.GetGranted(),
            (std::vector<std::string>{"session.SendMessage", "session.ListSessions"}));
  EXPECT_EQ(p.GetFolder(), tmp_.path() + "/owner/plugins/p");
  ASSERT_EQ(p.GetSettings().size(), 3u);
  EXPECT_EQ(p.GetSettings()[1]->Value, "a");
  EXPECT_FALSE(p.GetSettings()[1]->Set);
  EXPECT_TRUE(p.Applied);
  // A plugin without a command has nothing to run, so being enabled is enough for ON.
  EXPECT_EQ(Get("tools").State, api::PluginState::ON);
  EXPECT_FALSE(Get("tools").Reason.has_value());
  EXPECT_TRUE(Get("lin").Applied);

  s_->DisablePlugin(Named("p"));
  EXPECT_EQ(Get("p").State, api::PluginState::DISABLED);
  EXPECT_FALSE(Get("p").Applied);
  EXPECT_FALSE(Get("p").Reason.has_value());

  // The manifest vanishes behind the service's back. GetPlugin must still answer a record with the
  // row's name and the reason, while ReadPlugin throws the same reason with its own prefix.
  std::filesystem::remove(tmp_.path() + "/owner/plugins/lin/plugin.json");
  api::Plugin lost = Get("lin");
  EXPECT_EQ(lost.State, api::PluginState::FAILED);
  EXPECT_EQ(lost.GetReason(), "no plugin.json in " + tmp_.path() + "/owner/plugins/lin");
  EXPECT_EQ(lost.Manifest->Name, "lin");
  EXPECT_TRUE(lost.GetSettings().empty());
  try {
    s_->ReadPlugin("lin");
    ADD_FAILURE() << "read";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "plugin lin cannot be read now: no plugin.json in " +
                                         tmp_.path() + "/owner/plugins/lin");
  }
  EXPECT_EQ(Refusal([&] { Get("nope"); }).Key(), "plugin.no_plugin");

  // The first service is destroyed before a second one opens on the same store, so what follows is
  // read from the rows and folders alone.
  s_.reset();
  o.Off = true;
  Make(o);
  s_->Start();
  // Off outranks the missing command: the plugin that was ON under the first service now waits,
  // and its tools are no longer offered.
  EXPECT_EQ(Get("tools").State, api::PluginState::WAITING);
  EXPECT_EQ(Get("tools").GetReason(), "plugin.run is off: no plugin is started");
  EXPECT_TRUE(s_->Tools().empty());
}

TEST_F(PluginTest, WritesAreIdempotentAndKeepWhatAReplaceKeeps) {
  Make();
  const std::string src = Folder("p", kRuns);
  const int64_t before = s_->Mark();
  api::PluginResult first = Install(src, false, {}, "same");
  // The mark moves by one for an applied write and stays put for its replay, so the event stream
  // does not announce the same change twice.
  EXPECT_EQ(s_->Mark(), before + 1);
  api::PluginResult again = Install(src, false, {}, "same");
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Receipt->RecordedAt, first.Receipt->RecordedAt);
  EXPECT_EQ(s_->Mark(), before + 1);
  // An id belongs to one request: the same id on another operation is refused, not answered with
  // the install's receipt.
  EXPECT_EQ(Refusal([&] { s_->RemovePlugin(Named("p", "same")); }).Key(),
            "common.command_id_was_already_used");
  EXPECT_EQ(Refusal([&] { Install(src); }).Key(), "plugin.plugin_named_installed_replace");

  api::SetPluginSettingRequest set;
  set.WriteMeta = Meta();
  set.Name = "p";
  set.Setting = "token";
  set.Value = "s3cret";
  api::PluginResult r = s_->SetPluginSetting(set);
  EXPECT_TRUE(r.Plugin->GetSettings()[0]->Set);
  EXPECT_EQ(r.Plugin->GetSettings()[0]->Value, "");
  std::string stored;
  st_->Read([&](store::Tx& tx) {
    tx.Query("SELECT value FROM plugin_setting WHERE name = 'token'", {},
             [&](const store::Row& row) { stored = row.Text(0); });
  });
  EXPECT_EQ(stored, "sealed:s3cret");
  set.WriteMeta = Meta();
  set.Setting = "mode";
  set.Value = "c";
  EXPECT_EQ(Refusal([&] { s_->SetPluginSetting(set); }).Message(), "\"c\" is not one of a, b");
  set.Value = "b";
  // The refused c did not use up the command id: b goes in under the same one. The next refusal,
  // again with that id, names the unknown setting, so the setting is looked up before the id is
  // compared.
  s_->SetPluginSetting(set);
  set.Setting = "colour";
  EXPECT_EQ(Refusal([&] { s_->SetPluginSetting(set); }).Message(), "p has no setting colour");

  s_->DisablePlugin(Named("p"));
  // Puts in place what a replace has to keep: the plugin is disabled, mode is b, and the state
  // folder holds a file. The source meanwhile turns to version 2.0.
  base::MakeDirs(tmp_.path() + "/owner/plugins/p/state/ac_1", 0700);
  base::WriteFileAtomic(tmp_.path() + "/owner/plugins/p/state/ac_1/kept", "x", 0600);
  base::WriteFileAtomic(src + "/plugin.json",
                        std::string(kRuns).replace(std::string(kRuns).find("1.0"), 3, "2.0"), 0644);
  // The version and the grants come from the new install, the rest from the old one. Leaving out
  // the optional session.ListSessions reduces the grants to one; session.SendMessage is required,
  // so leaving it out is refused below.
  api::PluginResult replaced = Install(src, true, {"session.ListSessions"});
  EXPECT_EQ(replaced.Plugin->Manifest->GetVersion(), "2.0");
  EXPECT_EQ(replaced.Plugin->State, api::PluginState::DISABLED);
  EXPECT_EQ(replaced.Plugin->GetGranted(), (std::vector<std::string>{"session.SendMessage"}));
  EXPECT_EQ(replaced.Plugin->GetSettings()[1]->Value, "b");
  EXPECT_EQ(base::ReadFile(tmp_.path() + "/owner/plugins/p/state/ac_1/kept"), "x");

  fail::Error basic = Refusal([&] { Install(src, true, {"session.SendMessage"}); });
  EXPECT_EQ(basic.Message(), "session.SendMessage is no optional grant of p");
  EXPECT_EQ(basic.Field(), "without");

  // A preview writes nothing, so it needs no command id.
  api::InstallPluginRequest preview;
  preview.Path = src;
  preview.Preview = true;
  api::PluginResult shown = s_->InstallPlugin(base::Context(), preview);
  EXPECT_EQ(shown.Plugin->State, api::PluginState::UNSPECIFIED);
  EXPECT_FALSE(shown.Receipt);

  const std::string other =
      Folder("win", R"({"name":"win","command":["x"],"systems":["windows"]})");
  EXPECT_EQ(Refusal([&] { Install(other); }).Message(), "win runs on windows, not on linux");
  EXPECT_EQ(Refusal([&] { Install("relative/path"); }).Key(),
            "plugin.path_must_absolute_folder_or_package");

  s_->RemovePlugin(Named("p"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/owner/plugins/p"));
  EXPECT_EQ(Refusal([&] { s_->EnablePlugin(Named("p")); }).Key(), "plugin.no_plugin");

  Install(src);
  s_->Close();
  // After Close nothing new may run, so enabling is refused. Disabling only takes something away
  // and still goes through.
  EXPECT_EQ(Refusal([&] { s_->EnablePlugin(Named("p")); }).Message(), "this host is leaving");
  EXPECT_EQ(s_->DisablePlugin(Named("p")).Plugin->State, api::PluginState::DISABLED);
}

// The copy goes to a sibling of the plugin's folder, which then takes its place: a source at that
// folder (or a sibling of its), inside it or above it would be removed or copied into itself, and
// is refused with nothing removed. A replace from the folder itself is taken: its copy is whole
// before it takes the folder's place.
TEST_F(PluginTest, ASourceAtInsideOrAboveThePluginsFolderIsRefusedAndKept) {
  Make();
  const std::string plugins = tmp_.path() + "/owner/plugins";
  base::MakeDirs(plugins, 0755);
  // The source path of the second case is a link into the plugins folder, so comparing the paths
  // as text would not find that they are one folder.
  base::MakeSymlink(plugins + "/linked", tmp_.path() + "/link");
  struct Case {
    std::string what;
    std::string made;    // the folder made, holding plugin.json
    std::string source;  // the path installed from
    std::string name;
    bool replaced;  // whether a replace from it is taken
  };
  // hand and linked lie exactly where their plugin goes; nx.next is the folder where a copy of nx
  // is built; plugins contains the destination of top.
  const std::vector<Case> cases = {
      {"at", plugins + "/hand", plugins + "/hand", "hand", true},
      {"at, through a link", plugins + "/linked", tmp_.path() + "/link", "linked", true},
      {"inside", plugins + "/deep/inner", plugins + "/deep/inner", "deep", false},
      {"at its next folder", plugins + "/nx.next", plugins + "/nx.next", "nx", false},
      {"above", plugins, plugins, "top", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::MakeDirs(c.made, 0755);
    base::WriteFileAtomic(c.made + "/plugin.json",
                          fmt::format(R"({{"name":"{}","command":["./run"]}})", c.name), 0644);
    base::WriteFileAtomic(c.made + "/run", "#!/bin/sh\n", 0755);
    // The plain install is tried first, for it must leave the source whole; a replace then works
    // from the same folder, or is refused as well.
    for (bool replace : {false, true}) {
      if (replace && c.replaced) {
        EXPECT_EQ(Install(c.source, true).Plugin->GetFolder(), plugins + "/" + c.name);
        continue;
      }
      fail::Error refused = Refusal([&] { Install(c.source, replace); });
      // At the folder, the install that a replace would be names it.
      EXPECT_EQ(refused.Message(),
                c.replaced ? fmt::format("{} is where the plugin {} goes: install it from there "
                                         "with --replace, or from a copy kept elsewhere",
                                         c.source, c.name)
                           : fmt::format("{} lies at, inside or above {}/{}, where the plugin {} "
                                         "goes: install it from a copy kept elsewhere",
                                         c.source, plugins, c.name, c.name));
      EXPECT_EQ(refused.Field(), "path");
    }
    EXPECT_EQ(base::ReadFile(c.made + "/run"), "#!/bin/sh\n");
    EXPECT_TRUE(std::filesystem::exists(c.made + "/plugin.json"));
  }
  EXPECT_EQ(s_->ListPlugins({}).Items->size(), 2u);
  // A folder beside it is a source like any other, and stays.
  const std::string beside = plugins + "/beside";
  base::MakeDirs(beside, 0755);
  base::WriteFileAtomic(beside + "/plugin.json", R"({"name":"other","command":["x"]})", 0644);
  EXPECT_EQ(Install(beside).Plugin->GetFolder(), plugins + "/other");
  EXPECT_TRUE(std::filesystem::exists(beside + "/plugin.json"));
}

// What stands at the plugin's folder (here what a failed install left) is kept until the new copy
// is whole, and then replaced by it.
TEST_F(PluginTest, WhatStoodAtThePluginsFolderIsKeptUntilTheCopyIsWhole) {
  Make();
  const std::string dest = tmp_.path() + "/owner/plugins/p";
  // A folder with no row, so the service does not count p as installed and a plain install is let
  // through to the copying.
  base::MakeDirs(dest, 0755);
  base::WriteFileAtomic(dest + "/left", "before", 0644);
  const std::string src = Folder("p", kRuns);
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0644), 0);
  fail::Error refused = Refusal([&] { Install(src); });
  EXPECT_EQ(refused.Message(), src + "/pipe is neither a folder nor a file");
  EXPECT_EQ(refused.Field(), "path");
  EXPECT_EQ(base::ReadFile(dest + "/left"), "before");
  // The half-made copy is cleared away and no row is written, so the next install starts as if
  // this one had not happened.
  EXPECT_FALSE(std::filesystem::exists(dest + ".next"));
  EXPECT_TRUE(s_->ListPlugins({}).Items->empty());

  std::filesystem::remove(src + "/pipe");
  Install(src);
  // The new copy takes the folder's place and is not merged into it: left is gone, and neither the
  // .next nor the .old folder remains.
  EXPECT_FALSE(std::filesystem::exists(dest + "/left"));
  EXPECT_EQ(base::ReadFile(dest + "/plugin.json"), kRuns);
  EXPECT_FALSE(std::filesystem::exists(dest + ".next"));
  EXPECT_FALSE(std::filesystem::exists(dest + ".old"));
}

// Symbolic links in a plugin's folder are left out of its copy, and the install's answer and the
// host's log name them (a few, then how many more). A link the manifest needs (here a browser
// extension's manifest.json) refuses the install instead, with nothing put in place.
TEST_F(PluginTest, LinksAreLeftOutOfTheCopyAndNamed) {
  std::mutex mu;
  std::string logged;
  Options o = Opts();
  o.Log = base::log::Logger(base::log::JSONHandler([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  }));
  Make(std::move(o));
  const std::string src = Folder("p", kRuns);
  base::MakeDirs(src + "/lib", 0755);
  base::WriteFileAtomic(src + "/lib/one.sh", "one", 0644);
  // Ten links in lib and one at the top, etc, make 11. The message names the first eight in path
  // order and counts the rest: 11 less 8 is 3 more.
  for (int i = 0; i < 10; ++i) base::MakeSymlink("one.sh", src + "/lib/l" + std::to_string(i));
  base::MakeSymlink(src + "/lib", src + "/etc");
  api::PluginResult r = Install(src);
  EXPECT_EQ(r.Plugin->GetReason(),
            "a resident host runs plugins (quav serve, or a UI's); left out 11 symbolic links: "
            "etc, lib/l0, lib/l1, lib/l2, lib/l3, lib/l4, lib/l5, lib/l6 and 3 more");
  const std::string dest = tmp_.path() + "/owner/plugins/p";
  EXPECT_EQ(base::ReadFile(dest + "/lib/one.sh"), "one");
  EXPECT_FALSE(std::filesystem::exists(dest + "/etc"));
  EXPECT_EQ(base::ListDir(dest + "/lib"), std::vector<std::string>{"one.sh"});
  {
    std::lock_guard lock(mu);
    EXPECT_NE(logged.find(R"("msg":"plugin install left out symbolic links","plugin":"p",)"
                          R"("count":11,"links":"etc, lib/l0, lib/l1, lib/l2, lib/l3, lib/l4, )"
                          R"(lib/l5, lib/l6 and 3 more")"),
              std::string::npos)
        << logged;
  }
  // The record read later is the plugin's alone.
  EXPECT_EQ(Get("p").GetReason(), "a resident host runs plugins (quav serve, or a UI's)");

  const std::string ext = Folder("b", R"({"name":"b","browser_extension":{"dir":"ext"}})");
  base::MakeDirs(ext + "/ext", 0755);
  // The link points to a real file, so the source looks complete; the manifest.json is missing
  // only once the links are gone from the copy.
  base::WriteFileAtomic(tmp_.path() + "/kept.json", "{}", 0644);
  base::MakeSymlink(tmp_.path() + "/kept.json", ext + "/ext/manifest.json");
  fail::Error refused = Refusal([&] { Install(ext); });
  EXPECT_EQ(refused.Message(),
            "plugin.json: browser_extension: no manifest.json in ext once its symbolic links are "
            "left out: ext/manifest.json");
  EXPECT_EQ(refused.Field(), "path");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/owner/plugins/b"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/owner/plugins/b.next"));
  EXPECT_EQ(s_->ListPlugins({}).Items->size(), 1u);
}

// A replace from the plugin's own folder takes the road of every replace: the copy is whole before
// it takes the folder's place, and the state folder goes over to it without being copied (a pipe
// the plugin keeps there does not stop it). An install that is no replace is still refused.
TEST_F(PluginTest, AReplaceFromThePluginsOwnFolder) {
  Make();
  Install(Folder("p", kRuns));
  const std::string dest = tmp_.path() + "/owner/plugins/p";
  base::MakeDirs(dest + "/state/ac_1", 0700);
  base::WriteFileAtomic(dest + "/state/ac_1/kept", "x", 0600);
  ASSERT_EQ(::mkfifo((dest + "/state/ac_1/pipe").c_str(), 0600), 0);
  base::WriteFileAtomic(dest + "/plugin.json",
                        std::string(kRuns).replace(std::string(kRuns).find("1.0"), 3, "2.0"), 0644);
  base::WriteFileAtomic(dest + "/run", "#!/bin/sh\n", 0755);
  api::PluginResult r = Install(dest, true);
  EXPECT_EQ(r.Plugin->Manifest->GetVersion(), "2.0");
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(base::ReadFile(dest + "/run"), "#!/bin/sh\n");
  EXPECT_EQ(base::ReadFile(dest + "/state/ac_1/kept"), "x");
  struct stat st {};
  // lstat looks at the entry without opening it; opening a pipe that has no writer would block the
  // test.
  ASSERT_EQ(::lstat((dest + "/state/ac_1/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(dest + ".next"));
  EXPECT_FALSE(std::filesystem::exists(dest + ".old"));

  fail::Error refused = Refusal([&] { Install(dest); });
  EXPECT_EQ(refused.Message(),
            fmt::format("{} is where the plugin p goes: install it from there with --replace, or "
                        "from a copy kept elsewhere",
                        dest));
  EXPECT_EQ(base::ReadFile(dest + "/state/ac_1/kept"), "x");
}

TEST_F(PluginTest, APackageFileIsUnpackedAndItsTemporaryFolderGoes) {
  Make();
  const std::string pkg = tmp_.path() + "/p.tar.gz";
  // The members sit under p/ in the package, yet run ends up directly in plugins/p: the folder
  // that holds plugin.json is what gets installed.
  base::WriteFileAtomic(pkg, TarGz({{"p/plugin.json", kRuns}, {"p/run", "#!/bin/sh\n"}}), 0644);
  Install(pkg);
  EXPECT_EQ(base::ReadFile(tmp_.path() + "/owner/plugins/p/run"), "#!/bin/sh\n");
  // This package holds no manifest either, but the path that climbs out of the unpacking folder is
  // what the refusal names.
  base::WriteFileAtomic(pkg, TarGz({{"../x", "x"}}), 0644);
  fail::Error bad = Refusal([&] { Install(pkg, true); });
  EXPECT_EQ(bad.Message(), "../x is outside the package");
  EXPECT_EQ(bad.Field(), "path");
}

TEST_F(PluginTest, AFailingProgramIsRestartedWithDoublingWaitsThenStopped) {
  Make();
  Install(Folder("p", kRuns));
  s_->Start();
  // From the default wait of one second each failure doubles it. The loop covers four failures and
  // their waits, 15 seconds in all; the fifth reaches the limit of 5 and is final.
  const std::vector<base::Duration> waits = {1s, 2s, 4s, 8s};
  for (base::Duration wait : waits) {
    std::shared_ptr<FakeProc> p = NextStart();
    p->Exit("it exited with 1: boom");
    AwaitState("p", api::PluginState::RESTARTING);
    // The clock moves only after the supervisor waits on it. Advanced too early, the wait would be
    // measured from the later time and never run out.
    clock_.AwaitDeadline(clock_.Steady() + wait);
    clock_.Advance(wait);
  }
  NextStart()->Exit("it exited with 1: boom");
  api::Plugin p = AwaitState("p", api::PluginState::FAILED);
  EXPECT_EQ(p.GetReason(), "it failed 5 times within 10m0s; last: it exited with 1: boom");
  // Counts the failure that was not followed by a start as well: five starts in all, four of them
  // restarts, and 5 in the record.
  EXPECT_EQ(p.Restarts, 5);
  EXPECT_FALSE(started_.TryPop());
  // Enabling again gives it a fresh supervisor.
  s_->EnablePlugin(Named("p"));
  NextStart();
}

TEST_F(PluginTest, ALongRunResetsTheWait) {
  Make();
  Install(Folder("p", kRuns));
  s_->Start();
  std::shared_ptr<FakeProc> p = NextStart();
  p->Exit("it exited with 1");
  AwaitState("p", api::PluginState::RESTARTING);
  clock_.AwaitDeadline(clock_.Steady() + 1s);
  clock_.Advance(1s);
  p = NextStart();
  // RUNNING is awaited before the clock moves, so that the 11 minutes count as time of this run.
  AwaitState("p", api::PluginState::RUNNING);
  clock_.Advance(11min);
  p->Exit("it exited with 2");
  AwaitState("p", api::PluginState::RESTARTING);
  // After a run longer than the 10 minutes within which failures are counted, the wait is one
  // second again instead of two, and the restart count is 1 instead of 2.
  clock_.AwaitDeadline(clock_.Steady() + 1s);
  EXPECT_EQ(Get("p").Restarts, 1);
}

TEST_F(PluginTest, RunsWhileSignedInWithATokenOfEachRun) {
  SignIn("");
  Make();
  Install(Folder("p", kRuns));
  s_->Start();
  api::Plugin waiting = AwaitState("p", api::PluginState::WAITING);
  EXPECT_EQ(waiting.GetReason(), "this host is signed out: a plugin runs under its sign-in");
  EXPECT_EQ(started_.Size(), 0u);

  SignIn("ac_1");
  std::shared_ptr<FakeProc> p = NextStart();
  EXPECT_EQ(p->command, (std::vector<std::string>{"./run", "-v"}));
  EXPECT_EQ(p->dir, tmp_.path() + "/owner/plugins/p");
  // The whole environment is compared, so this also shows that the token is not in it. The token
  // is the process's standard input: 64 lower-case hexadecimal digits.
  EXPECT_EQ(p->env, (std::map<std::string, std::string>{{"QUAV_PLUGIN_NAME", "p"},
                                                        {"QUAV_SOCKET", "/run/quav.sock"}}));
  ASSERT_EQ(p->input.size(), 64u);
  EXPECT_EQ(p->input.find_first_not_of("0123456789abcdef"), std::string::npos);
  api::Plugin running = AwaitState("p", api::PluginState::RUNNING);
  EXPECT_EQ(running.GetPid(), 4242);

  auto req = [](std::string method, std::string target) {
    return base::http::Request::Make(std::move(method), std::move(target));
  };
  const std::string send =
      routes::HostOp("session", "SendMessage").AtPath([](std::string_view) { return "s1"; });
  const std::string sessions = routes::HostOp("session", "ListSessions").Path.str();
  // The plugin's own operations need no grant; the other two are admitted because the install
  // granted them.
  EXPECT_EQ(s_->Admit(p->input, req("GET", "/plugin/v1/self")),
            std::make_pair(std::string("p"), true));
  EXPECT_EQ(s_->Admit(p->input, req("POST", send)), std::make_pair(std::string("p"), true));
  EXPECT_EQ(s_->Admit(p->input, req("GET", sessions)), std::make_pair(std::string("p"), true));
  fail::Error refused = Refusal([&] { s_->Admit(p->input, req("GET", "/plugin/v1/plugins")); });
  EXPECT_EQ(refused.Message(), "plugin p was not granted GET /plugin/v1/plugins");
  EXPECT_EQ(refused.Key(), "plugin.plugin_was_not_granted");
  // An escape in the path makes OpOf answer none, so the request is refused although it begins
  // like one the plugin may make.
  EXPECT_EQ(Refusal([&] { s_->Admit(p->input, req("GET", "/plugin/v1/self%2Fx")); }).Key(),
            "plugin.plugin_was_not_granted");
  // An unknown token is no refusal: the empty name and false say that it is not a running
  // plugin's.
  EXPECT_EQ(s_->Admit("0000", req("GET", "/plugin/v1/self")), std::make_pair(std::string(), false));

  // Another account: the run ends, the next one has a new token and the old one is refused.
  SignIn("ac_2");
  std::shared_ptr<FakeProc> second = NextStart();
  EXPECT_EQ(p->stops.load(), 1);
  EXPECT_NE(second->input, p->input);
  EXPECT_EQ(s_->Admit(p->input, req("GET", "/plugin/v1/self")).second, false);
  EXPECT_EQ(s_->Admit(second->input, req("GET", "/plugin/v1/self")).first, "p");
  AwaitState("p", api::PluginState::RUNNING);
  // A change of account is not a failure, so it does not count as a restart.
  EXPECT_EQ(Get("p").Restarts, 0);
}

// The account can change while a run starts: the run ends at once, not at the next recheck.
TEST_F(PluginTest, AnAccountChangedWhileTheRunStartsEndsIt) {
  Options o = Opts();
  // Shared with the starter, which the service may still call once the test's body ended.
  auto changed = std::make_shared<std::atomic<bool>>(false);
  // Wraps the usual starter. Its process is already queued when the account changes, and that
  // happens before the service gets the process back; exchange answers false once, so the second
  // start changes nothing.
  o.Start = [this, changed, start = o.Start](
                const std::vector<std::string>& command, const std::string& dir,
                const std::map<std::string, std::string>& env, const std::string& input) {
    auto p = start(command, dir, env, input);
    if (!changed->exchange(true)) SignIn("ac_2");
    return p;
  };
  Make(o);
  Install(Folder("p", kRuns));
  s_->Start();
  std::shared_ptr<FakeProc> first = NextStart();
  std::shared_ptr<FakeProc> second = NextStart();
  EXPECT_EQ(first->stops.load(), 1);
  EXPECT_NE(second->input, first->input);
  EXPECT_EQ(s_->Admit(second->input, base::http::Request::Make("GET", "/plugin/v1/self")).first,
            "p");
}

TEST_F(PluginTest, AdmitOverEveryOperationOfTheTable) {
  // Every other operation of the table granted, the banned ones too (written into the row, as
  // no manifest may name them): a call is admitted when it is one of the plugin's own, or granted
  // and not banned, the host's own account operations among the banned.
  Options o = Opts();
  o.HostOwn = [](std::string_view op) { return records::service::Service::HostOwn(op); };
  Make(o);
  Install(Folder("p", kRuns));
  std::vector<std::pair<std::string, const routes::Op*>> ops;
  for (auto list : {routes::HostServices, routes::ServerServices}) {
    for (const routes::Service& sv : list) {
      for (const routes::Op& op : sv.Ops)
        ops.emplace_back(fmt::format("{}.{}", sv.Name, op.Name.view()), &op);
    }
  }
  // session.SendMessage has to be there because the manifest requires it; a row lacking it would
  // keep the plugin from running, as in ChangedGrantsStopThePlugin. Grants beyond the manifest do
  // not stop it.
  std::set<std::string> granted = {"session.SendMessage"};
  for (size_t i = 0; i < ops.size(); i += 2) granted.insert(ops[i].first);
  std::string joined;
  for (const std::string& g : granted) joined += (joined.empty() ? "" : ",") + g;
  st_->Commit([&](store::Tx& tx) { tx.Exec("UPDATE plugin_installed SET granted = ?", joined); });
  s_->Start();
  const std::string token = NextStart()->input;
  AwaitState("p", api::PluginState::RUNNING);
  int host_own = 0, admitted = 0, refused = 0;
  for (const auto& [name, op] : ops) {
    base::http::Request r = base::http::Request::Make(
        op->Method.str(), op->AtPath([](std::string_view) { return "x1"; }));
    ASSERT_EQ(OpOf(r), name) << op->Pattern();
    const bool self = name == "plugin.GetPluginSelf" || name == "plugin.SetPluginSelfSetting" ||
                      name == "plugin.ReportPluginStatus";
    if (records::service::Service::HostOwn(name)) ++host_own;
    const bool want = self || (granted.contains(name) && !Banned(name, o.HostOwn));
    bool got = false;
    try {
      got = s_->Admit(token, r).second;
      ++admitted;
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), "plugin.plugin_was_not_granted");
      ++refused;
    }
    EXPECT_EQ(got, want) << name;
  }
  // Pins how many operations of the tables HostOwn claims; the number changes with them. The two
  // bounds after it show that calls beyond the plugin's own three were admitted, and that more
  // than half were refused.
  EXPECT_EQ(host_own, 19);
  EXPECT_GT(admitted, 3);
  EXPECT_GT(refused, static_cast<int>(ops.size() / 2));
}

TEST_F(PluginTest, ChangedGrantsStopThePlugin) {
  Make();
  const std::string src = Folder("p", kRuns);
  Install(src);
  std::string more = kRuns;
  // The 10 characters "grants":[ make room for a new first grant. The installed copy is changed,
  // not the source, so the manifest now asks for session.GetSession while the row still lists what
  // was granted.
  more.replace(more.find("\"grants\":["), 10, R"("grants":[{"op":"session.GetSession"},)");
  base::WriteFileAtomic(tmp_.path() + "/owner/plugins/p/plugin.json", more, 0644);
  s_->Start();
  EXPECT_EQ(AwaitState("p", api::PluginState::FAILED).GetReason(),
            "its grants changed since it was installed: install it again");
}

TEST_F(PluginTest, APluginsOwnCalls) {
  Make();
  Install(Folder("p", kRuns));
  api::SetPluginSettingRequest set;
  set.WriteMeta = Meta();
  set.Name = "p";
  set.Setting = "token";
  set.Value = "s3cret";
  s_->SetPluginSetting(set);

  // The plugin gets what the host's record hides: token comes unsealed. mode falls back to its
  // default, and note, with neither value nor default, is empty.
  api::PluginSelfResult self = s_->GetPluginSelf("p");
  EXPECT_EQ(self.Self->AccountID, "ac_1");
  EXPECT_EQ(self.Self->GetSettings(),
            (std::map<std::string, std::string>{{"mode", "a"}, {"note", ""}, {"token", "s3cret"}}));
  EXPECT_EQ(self.Self->StateDir, tmp_.path() + "/owner/plugins/p/state/ac_1");
  EXPECT_TRUE(base::IsDir(self.Self->StateDir));

  api::SetPluginSelfSettingRequest own;
  own.Setting = "token";
  own.Value = "x";
  fail::Error secret = Refusal([&] { s_->SetPluginSelfSetting("p", own); });
  EXPECT_EQ(secret.Key(), "plugin.plugin_does_not_write_secrets");
  EXPECT_EQ(secret.Field(), "setting");
  own.Setting = "mode";
  own.Value = "b";
  EXPECT_EQ(s_->SetPluginSelfSetting("p", own).Self->GetSettings().at("mode"), "b");
  // Writing an empty value brings the manifest's default back: b becomes a.
  own.Value = "";
  EXPECT_EQ(s_->SetPluginSelfSetting("p", own).Self->GetSettings().at("mode"), "a");

  api::ReportPluginStatusRequest status;
  status.Text = std::string();
  // The limit is counted in characters: 200 of these are 600 bytes in UTF-8 and pass, and one more
  // is refused.
  for (int i = 0; i < 200; ++i) status.Text += "中";
  s_->ReportPluginStatus("p", status);
  EXPECT_EQ(Get("p").GetStatus(), status.Text);
  status.Text += "中";
  EXPECT_EQ(Refusal([&] { s_->ReportPluginStatus("p", status); }).Key(),
            "plugin.status_at_most_200_characters");

  SignIn("");
  EXPECT_EQ(Refusal([&] { s_->GetPluginSelf("p"); }).Message(), "this host is signed out");
}

TEST_F(PluginTest, AStopIgnoredIsWaitedOutOnClose) {
  ignore_stop_ = true;
  Make();
  Install(Folder("p", kRuns));
  s_->Start();
  std::shared_ptr<FakeProc> p = NextStart();
  AwaitState("p", api::PluginState::RUNNING);
  // Close blocks until the process is given up, and only this test moves the clock, so Close needs
  // a thread of its own. The deadline is awaited first, so that the 10 seconds are not spent
  // before Close begins to wait.
  std::thread closing([&] { s_->Close(); });
  clock_.AwaitDeadline(clock_.Steady() + 10s);
  clock_.Advance(10s);
  closing.join();
  EXPECT_EQ(p->stops.load(), 1);
  EXPECT_EQ(Get("p").State, api::PluginState::WAITING);
}

// ---- the catalogue and the tools ----

class CatalogueTest : public PluginTest {
 protected:
  std::string dir_ = tmp_.path() + "/offer";
  std::string pkg_;

  void SetUp() override {
    PluginTest::SetUp();
    base::MakeDirs(dir_, 0755);
    pkg_ = TarGz({{"p/plugin.json", kRuns}});
    base::WriteFileAtomic(dir_ + "/p.tar.gz", pkg_, 0644);
    std::lock_guard lock(mu_);
    index_ = dir_;
  }
  // Writes an index that offers p, with kRuns as its manifest and the given package entries. extra
  // adds further offers and has to begin with its own comma.
  void Index(const std::string& packages, const std::string& extra = "") {
    base::WriteFileAtomic(dir_ + "/index.json",
                          fmt::format(R"({{"plugins":[{{"manifest":{},"packages":[{}]}}{}]}})",
                                      kRuns, packages, extra),
                          0644);
  }
  // An empty arch does not bind the package to a processor: the listing test finds such a package
  // available on amd64.
  std::string Package(std::string file, int64_t size, std::string sha, std::string arch = "") {
    return fmt::format(R"({{"system":"linux","arch":"{}","file":"{}","size":{},"sha256":"{}"}})",
                       arch, file, size, sha);
  }
  api::PluginResult InstallOffered(const std::string& name) {
    api::InstallPluginRequest req;
    req.WriteMeta = Meta();
    req.Offered = name;
    return s_->InstallPlugin(base::Context(), req);
  }
};

TEST_F(CatalogueTest, ListsAndInstallsWhatIsOffered) {
  Make();
  std::string sha = base::Sha256Hex(pkg_);
  // The listed sum is put in capitals; the install below shows that the case of its letters does
  // not matter.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Two offers that cannot be installed here for different reasons: mac names another system, and
  // arm has a Linux package for another processor only.
  Index(Package("p.tar.gz", static_cast<int64_t>(pkg_.size()), sha),
        R"(,{"manifest":{"name":"mac","command":["x"],"systems":["darwin"]}},
           {"manifest":{"name":"arm","command":["x"]},"packages":[{"system":"linux","arch":"arm64","file":"a","size":1,"sha256":""}]})");
  api::ListOfferedPluginsResult offered = s_->ListOfferedPlugins(base::Context(), {});
  EXPECT_EQ(offered.Index, dir_);
  ASSERT_EQ(offered.GetItems().size(), 3u);
  EXPECT_TRUE(offered.GetItems()[0]->Available);
  EXPECT_FALSE(offered.GetItems()[0]->Installed.has_value());
  EXPECT_EQ(offered.GetItems()[1]->GetReason(), "it runs on darwin");
  EXPECT_EQ(offered.GetItems()[2]->GetReason(), "no package of arm for linux/amd64");

  api::PluginResult r = InstallOffered("p");
  EXPECT_EQ(r.Plugin->Manifest->GetVersion(), "1.0");
  EXPECT_EQ(s_->ListOfferedPlugins(base::Context(), {}).GetItems()[0]->GetInstalled(), "1.0");
  EXPECT_EQ(Refusal([&] { InstallOffered("mac"); }).Message(), "mac runs on darwin, not on linux");
  EXPECT_EQ(Refusal([&] { InstallOffered("none"); }).Message(), dir_ + " offers no plugin none");
}

TEST_F(CatalogueTest, RefusesAPackageThatIsNotTheOneOffered) {
  Make();
  const std::string sha = base::Sha256Hex(pkg_);
  const auto size = static_cast<int64_t>(pkg_.size());
  struct Case {
    std::string package;
    std::string key;
  };
  // The first three entries are unusable as written: a size of 0, an absolute path, one byte over
  // kPackageMax. The others list a usable name but do not match the file: one byte too many, one
  // too few, which counts as unreadable instead, and another sum.
  for (const Case& c : std::vector<Case>{
           {Package("p.tar.gz", 0, sha), "plugin.offered_package_unlisted"},
           {Package("/p.tar.gz", size, sha), "plugin.offered_package_unlisted"},
           {Package("p.tar.gz", kPackageMax + 1, sha), "plugin.offered_package_unlisted"},
           {Package("p.tar.gz", size + 1, sha), "plugin.offered_package_differs"},
           {Package("p.tar.gz", size - 1, sha), "plugin.offered_package_unreadable"},
           {Package("p.tar.gz", size, std::string(64, '0')), "plugin.offered_package_differs"},
       }) {
    Index(c.package);
    EXPECT_EQ(Refusal([&] { InstallOffered("p"); }).Key(), c.key) << c.package;
  }
  // A package whose manifest is of another version.
  std::string other = kRuns;
  other.replace(other.find("1.0"), 3, "1.0.0");
  // Size and sum are right for this file, so only the manifest can give it away: 1.0.0 is not the
  // 1.0 in the index. plugin.json lies at the top here, without a folder around it.
  pkg_ = TarGz({{"plugin.json", other}});
  base::WriteFileAtomic(dir_ + "/p.tar.gz", pkg_, 0644);
  Index(Package("p.tar.gz", static_cast<int64_t>(pkg_.size()), base::Sha256Hex(pkg_)));
  EXPECT_EQ(Refusal([&] { InstallOffered("p"); }).Message(),
            "p's package p.tar.gz is not the one offered: it holds p 1.0.0, not p 1.0");
  base::WriteFileAtomic(dir_ + "/index.json", R"({"plugins":[{"manifest":{"name":""}}]})", 0644);
  EXPECT_EQ(Refusal([&] { s_->ListOfferedPlugins(base::Context(), {}); }).Key(),
            "plugin.offer_plugin_no_manifest");
  {
    std::lock_guard lock(mu_);
    index_ = "";
  }
  // Without an address the list is empty and not refused, but an install by name has nowhere to
  // look and fails.
  EXPECT_TRUE(s_->ListOfferedPlugins(base::Context(), {}).GetItems().empty());
  EXPECT_EQ(Refusal([&] { InstallOffered("p"); }).Message(),
            "this host names no plugin offer (plugin.index)");
}

// A package's size is a whole count of bytes, read exactly: not the number a prefix of the text
// reads as.
TEST_F(CatalogueTest, ASizeThatIsNoWholeNumberInRangeMakesTheIndexUnusable) {
  Make();
  const std::string sha = base::Sha256Hex(pkg_);
  // 1e400 is beyond a double, 9223372036854775808 is one more than the largest int64_t, and 1e3
  // and 1.0 are whole in value but not written as whole counts. A quoted number and null are
  // refused in the same way.
  for (const std::string size :
       {"1e400", "2.5e3", "1e3", "1.0", "9223372036854775808", "-1e2", "\"12\"", "null"}) {
    SCOPED_TRACE(size);
    base::WriteFileAtomic(
        dir_ + "/index.json",
        fmt::format(
            R"({{"plugins":[{{"manifest":{},"packages":[{{"system":"linux","file":"p.tar.gz","size":{},"sha256":"{}"}}]}}]}})",
            kRuns, size, sha),
        0644);
    fail::Error refused = Refusal([&] { s_->ListOfferedPlugins(base::Context(), {}); });
    EXPECT_EQ(refused.Key(), "plugin.offer_not_index");
    EXPECT_EQ(refused.Message(),
              dir_ + "/index.json is no plugin offer: size is a whole number of bytes");
  }
  Index(Package("p.tar.gz", static_cast<int64_t>(pkg_.size()), sha));
  EXPECT_TRUE(s_->ListOfferedPlugins(base::Context(), {}).GetItems()[0]->Available);
}

TEST_F(CatalogueTest, AnHttpsCatalogue) {
  httpclient::testing::TestCa ca;
  const std::string sha = base::Sha256Hex(pkg_);
  const std::string index =
      fmt::format(R"({{"plugins":[{{"manifest":{},"packages":[{}]}}]}})", kRuns,
                  Package("pkgs/p.tar.gz", static_cast<int64_t>(pkg_.size()), sha, "amd64"));
  // The package's file is relative to the index: /offer with pkgs/p.tar.gz gives
  // /offer/pkgs/p.tar.gz. Any other target answers 404.
  httpclient::testing::TestServer server(
      {.tls = ca.Issue({"127.0.0.1"})},
      [&](const httpclient::testing::Exchange& x, const base::Context&) {
        if (x.target == "/offer/index.json") return httpclient::testing::Reply(200, index);
        if (x.target == "/offer/pkgs/p.tar.gz") return httpclient::testing::Reply(200, pkg_);
        return httpclient::testing::Reply(404, "");
      });
  releases::Releases https(releases::Releases::Options{
      .Client =
          std::make_shared<httpclient::Client>(httpclient::Options{.ca_pem = ca.cert_pem()})});
  Options o = Opts();
  o.Releases = &https;
  Make(o);
  {
    std::lock_guard lock(mu_);
    index_ = server.Url("/offer");
  }
  EXPECT_TRUE(s_->ListOfferedPlugins(base::Context(), {}).GetItems().at(0)->Available);
  EXPECT_EQ(InstallOffered("p").Plugin->Manifest->Name, "p");
  {
    // The address is read at each use, so the running service turns to the new one, where the 404
    // makes the offer unreadable.
    std::lock_guard lock(mu_);
    index_ = server.Url("/gone");
  }
  fail::Error gone = Refusal([&] { s_->ListOfferedPlugins(base::Context(), {}); });
  EXPECT_EQ(gone.Key(), "plugin.offer_unreadable");
}

// Tools come from the installed manifests; no process runs here. a comes before b, so a's search
// is kept, b's search is dropped and b's fetch stays. c is disabled and gives nothing.
TEST_F(PluginTest, ToolsOfEnabledPluginsTheFirstNameKept) {
  Make();
  Install(Folder("a", R"({"name":"a","tools":[{"name":"search","command":["./bin/s"],
    "bypass_env":{"X":"1"},"instructions":"use it"}]})"));
  Install(Folder("b", R"({"name":"b","tools":[{"name":"search","command":["s"]},
    {"name":"fetch","command":["f"]}]})"));
  Install(Folder("c", R"({"name":"c","tools":[{"name":"off","command":["o"]}]})"));
  s_->DisablePlugin(Named("c"));
  std::vector<port::PluginTool> tools = s_->Tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Plugin, "a");
  EXPECT_EQ(tools[0].Command, (std::vector<std::string>{tmp_.path() + "/owner/plugins/a/bin/s"}));
  EXPECT_EQ(tools[0].BypassEnv.at("X"), "1");
  EXPECT_EQ(tools[0].Instructions, "use it");
  EXPECT_EQ(tools[1].Plugin, "b");
  EXPECT_EQ(tools[1].Name, "fetch");
}

}  // namespace
}  // namespace quav::plugin::service
