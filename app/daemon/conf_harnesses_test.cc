#include "app/daemon/conf_harnesses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/internal/store/settings.h"
#include "app/module/session/harness/harness.h"
#include "app/module/session/settings.h"
#include "app/port/agent.h"
#include "app/port/testing/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

namespace harness = session::harness;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Fake programs in temporary folders, a table that finds programs on a search path of those
// folders only, and a configuration folder of its own.
class ConfHarnessesTest : public ::testing::Test {
 protected:
  ConfHarnessesTest() : tmp_("conf_harnesses_test") {
    base::MakeDirs(Bin());
    base::MakeDirs(Other());
    base::MakeDirs(ConfDir());
    base::MakeDirs(OwnerDir());
  }

  std::string Bin() const { return tmp_.path() + "/bin"; }
  std::string Other() const { return tmp_.path() + "/other"; }
  std::string ConfDir() const { return tmp_.path() + "/conf"; }
  std::string OwnerDir() const { return tmp_.path() + "/owner"; }

  // A file with that content and mode; its path.
  std::string Put(const std::string& path, const std::string& content, mode_t mode = 0755) {
    base::WriteFileAtomic(path, content, mode);
    return path;
  }
  // A program that is no script.
  std::string Binary(const std::string& path) {
    return Put(path,
               "\x7f"
               "ELF not a script\n");
  }

  // A table over the given rows that looks programs up in Bin() and has no application installs.
  ConfHarnesses Table(session::HarnessTable rows = {}) {
    ConfHarnesses t;
    t.Harnesses = std::move(rows);
    std::string path = Bin();
    t.LookPath = [path](const std::string& name) { return DefaultLookPath(name, path); };
    t.Apps = [](const std::string&) { return std::vector<std::string>(); };
    return t;
  }

  // The configuration of the session settings from an entrypoint of that text.
  std::shared_ptr<conf::Config> Config(const std::string& entrypoint = "{}") {
    Entrypoint(entrypoint);
    conf::Inputs in;
    in.Flags["config"] = ConfDir();
    in.Flags["data-dir"] = tmp_.path() + "/data";
    in.Env = [](std::string_view) { return std::optional<std::string>(); };
    in.GOOS = "linux";
    in.Home = tmp_.path();
    return conf::Config::Load(
        {conf::Host(), conf::Harness(), store::Settings(), session::Settings()}, in);
  }
  // Rewrites the configuration folder after load, as a person edits it.
  void Entrypoint(const std::string& text) {
    base::WriteFileAtomic(ConfDir() + "/entrypoint.json", text);
  }

  base::TempDir tmp_;
};

session::Harness Row(std::string adapter, std::vector<std::string> command,
                     harness::StringMap env = {}) {
  session::Harness h;
  h.Adapter = std::move(adapter);
  h.Command = std::move(command);
  h.Env = std::move(env);
  return h;
}

// ---- whether a program can start ----

TEST_F(ConfHarnessesTest, CannotStartSaysWhy) {
  Binary(Bin() + "/node");
  Put(Bin() + "/plain", "not executable\n", 0644);
  Put(Bin() + "/shell", "#!/bin/sh\necho hi\n");
  Put(Other() + "/tool", "#!/usr/bin/env -S node --flag\n");
  Put(Other() + "/py", "#!/nonexistent/python3 -u\n");
  base::MakeDirs(Bin() + "/folder");
  const std::string tool = Other() + "/tool";
  const std::string py = Other() + "/py";
  struct Case {
    std::string word;
    std::string path;    // found at
    std::string reason;  // empty: can start
  };
  const std::vector<Case> cases = {
      {"node", Bin() + "/node", ""},
      {"shell", Bin() + "/shell", ""},
      {"missing", "", "missing is not found on the search path"},
      {"plain", "", "plain is not found on the search path"},
      {"folder", "", "folder is not found on the search path"},
      {"/nonexistent/claude", "", "/nonexistent/claude does not exist or is not executable"},
      {Bin() + "/plain", "", Bin() + "/plain does not exist or is not executable"},
      {Bin() + "/folder", "", Bin() + "/folder does not exist or is not executable"},
      // node is in Bin(), but the search path of this table is Bin() only: found there.
      {tool, tool, ""},
      {py, py,
       py + " starts with \"#!/nonexistent/python3 -u\", and /nonexistent/python3 does not "
            "exist or is not executable: install python3, or name a program that needs none in "
            "session.harnesses"},
  };
  ConfHarnesses t = Table();
  for (const Case& c : cases) {
    Found f = t.CannotStart(c.word, {});
    EXPECT_EQ(f.Reason, c.reason) << c.word;
    if (c.reason.empty()) {
      EXPECT_EQ(f.Path, c.path) << c.word;
    }
  }
}

TEST_F(ConfHarnessesTest, ScriptWhoseInterpreterIsNowhereNamesTheSoftware) {
  Put(Bin() + "/tool", "#!/usr/bin/env -S node --flag  \r\n");
  Put(Bin() + "/deno-tool", "#!/usr/bin/env deno run\n");
  ConfHarnesses t = Table();
  // Named by its word and where it was found, since the two differ.
  EXPECT_EQ(t.CannotStart("tool", {}).Reason,
            "tool (" + Bin() +
                "/tool) starts with \"#!/usr/bin/env -S node --flag\", and node is not found on "
                "the search path: install Node.js, or name a program that needs no node in "
                "session.harnesses");
  EXPECT_EQ(t.CannotStart(Bin() + "/deno-tool", {}).Reason,
            Bin() +
                "/deno-tool starts with \"#!/usr/bin/env deno run\", and deno is not found on the "
                "search path: install deno, or name a program that needs no deno in "
                "session.harnesses");
  // Found as the program was found.
  Binary(Bin() + "/node");
  EXPECT_TRUE(t.CannotStart("tool", {}).CanStart());
}

TEST_F(ConfHarnessesTest, RowPathIsTheOnlyPlaceForTheInterpreter) {
  Put(Bin() + "/tool", "#!/usr/bin/env node\n");
  Binary(Bin() + "/node");            // on the host's search path
  base::MakeDirs(Other() + "/node");  // a folder is no interpreter
  ConfHarnesses t = Table();
  ASSERT_TRUE(t.CannotStart("tool", {}).CanStart());

  Found f = t.CannotStart("tool", {{"PATH", Other() + "::" + tmp_.path() + "/none"}});
  EXPECT_EQ(f.Reason, "tool (" + Bin() +
                          "/tool) starts with \"#!/usr/bin/env node\", and node is not found on "
                          "the search path: install Node.js, or name a program that needs no "
                          "node in session.harnesses");
  // Any file of that name will do in the row's own list: the run's PATH decides there.
  const std::string own = tmp_.path() + "/own";
  base::MakeDirs(own);
  Put(own + "/node", "", 0644);
  EXPECT_TRUE(t.CannotStart("tool", {{"PATH", Other() + ":" + own}}).CanStart());
}

// ---- the program of a row ----

TEST_F(ConfHarnessesTest, ApplicationInstallsOnlyForTheAdaptersOwnName) {
  const std::string apps = tmp_.path() + "/apps";
  base::MakeDirs(apps);
  const std::string installed = Binary(apps + "/claude");
  ConfHarnesses t = Table();
  std::vector<std::string> asked;
  t.Apps = [&](const std::string& adapter) {
    asked.push_back(adapter);
    return std::vector<std::string>{apps + "/missing", installed};
  };
  EXPECT_EQ(t.Program(Row("claude", {"claude"})), (Found{installed, ""}));
  EXPECT_THAT(asked, ElementsAre("claude"));

  asked.clear();
  EXPECT_EQ(t.Program(Row("claude", {"claude-wrapper"})).Reason,
            "claude-wrapper is not found on the search path");
  EXPECT_THAT(asked, IsEmpty());

  // None of them can start: the first word's sentence stands.
  t.Apps = [&](const std::string&) { return std::vector<std::string>{apps + "/missing"}; };
  EXPECT_EQ(t.Program(Row("claude", {"claude"})).Reason, "claude is not found on the search path");
}

TEST(PlatformAppsTest, TheUsersOwnBinFolder) {
  EXPECT_THAT(PlatformApps("claude", "/home/ann"), ElementsAre("/home/ann/.local/bin/claude"));
  EXPECT_THAT(PlatformApps("claude", ""), IsEmpty());
  EXPECT_THAT(PlatformApps("", "/home/ann"), IsEmpty());
}

TEST_F(ConfHarnessesTest, ProgramByName) {
  Binary(Bin() + "/codex");
  ConfHarnesses t = Table(
      {{"codex", Row("codex", {"codex", "app-server"})}, {"kimi", Row("kimi", {"kimi", "--acp"})}});
  EXPECT_EQ(t.Program("codex"), Bin() + "/codex");
  EXPECT_EQ(t.Program("kimi"), "kimi");  // the launcher then says it cannot start it
  EXPECT_EQ(t.Program("nobody"), "");
  // Never cached: installed now, found now.
  Binary(Bin() + "/kimi");
  EXPECT_EQ(t.Program("kimi"), Bin() + "/kimi");
}

// ---- from the configuration ----

TEST_F(ConfHarnessesTest, BuiltinRowsListedByName) {
  Binary(Bin() + "/codex");
  auto cfg = Config();
  ConfHarnesses t = HarnessesOf(*cfg);
  std::string path = Bin();
  t.LookPath = [path](const std::string& name) { return DefaultLookPath(name, path); };
  t.Apps = [](const std::string&) { return std::vector<std::string>(); };

  std::vector<harness::Info> list = t.List(base::Context());
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names;
  for (const harness::Info& i : list) {
    names.push_back(i.Name);
    EXPECT_EQ(i.Adapter, i.Name);
    EXPECT_THAT(i.Args, IsEmpty());
    EXPECT_THAT(i.Profiles, IsEmpty());
    if (i.Name == "codex") {
      EXPECT_TRUE(i.Available);
      EXPECT_EQ(i.Program, Bin() + "/codex");
      EXPECT_EQ(i.Reason, "");
    } else {
      EXPECT_FALSE(i.Available) << i.Name;
      EXPECT_EQ(i.Program, i.Name);
      EXPECT_EQ(i.Reason, i.Name + " is not found on the search path");
    }
  }
  EXPECT_THAT(names, ElementsAre("claude", "codex", "dsh", "kimi"));
}

TEST_F(ConfHarnessesTest, ListCarriesTheRowAndTheLiveProfiles) {
  auto cfg = Config(R"({"session":{"harnesses":{
      "mine":{"adapter":"kimi","command":["mine","--acp","-v"],"env":{"A":"1"}},
      "claude":{"adapter":"claude","command":["claude"]}},
    "profiles":{"mine":{"work":{"env":{"K":"1"}},"alpha":{"env":{"K":"2"}}}}}})");
  ConfHarnesses t = HarnessesOf(*cfg);
  t.LookPath = [](const std::string&) -> std::string { throw base::Error("none"); };
  t.Apps = [](const std::string&) { return std::vector<std::string>(); };

  std::vector<harness::Info> list = t.List(base::Context());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Name, "mine");
  EXPECT_EQ(list[1].Program, "mine");
  EXPECT_THAT(list[1].Args, ElementsAre("--acp", "-v"));
  EXPECT_THAT(list[1].Env, ElementsAre(Pair("A", "1")));
  EXPECT_THAT(list[1].Profiles, ElementsAre("alpha", "work"));
  EXPECT_THAT(list[0].Profiles, IsEmpty());

  // A profile added to the folder is listed without a restart.
  Entrypoint(R"({"session":{"harnesses":{
      "mine":{"adapter":"kimi","command":["mine","--acp","-v"],"env":{"A":"1"}},
      "claude":{"adapter":"claude","command":["claude"]}},
    "profiles":{"mine":{"beta":{"env":{"K":"3"}}},"claude":{"fast":{"settings":{"model":"x"}}}}}})");
  list = t.List(base::Context());
  EXPECT_THAT(list[0].Profiles, ElementsAre("fast"));
  EXPECT_THAT(list[1].Profiles, ElementsAre("beta"));

  // Without a live reader the table of the start stands.
  t.LiveProfiles = nullptr;
  EXPECT_THAT(t.List(base::Context())[1].Profiles, ElementsAre("alpha", "work"));
}

TEST_F(ConfHarnessesTest, LiveDefaultOnlyWhenItNamesAStartTimeRow) {
  auto cfg = Config();
  ConfHarnesses t = HarnessesOf(*cfg);
  // With no program anywhere the first row by name.
  EXPECT_EQ(t.DefaultHarness, "claude");
  EXPECT_EQ(t.Default(), "claude");

  Entrypoint(R"({"session":{"default_harness":"kimi"}})");
  EXPECT_EQ(t.Default(), "kimi");

  // The folder now names a row of its own as the default; the rows take a restart.
  Entrypoint(R"({"session":{"harnesses":{"mine":{"adapter":"claude","command":["mine"]}},
                            "default_harness":"mine"}})");
  EXPECT_EQ(t.Default(), "claude");

  t.LiveDefault = [] { return std::string(); };
  EXPECT_EQ(t.Default(), "claude");
}

// ---- profiles ----

constexpr const char* kProfiles = R"({"session":{"profiles":{
    "kimi":{"plain":{"env":{"K":"v"}}},
    "codex":{"work":{"auth":{"OPENAI_API_KEY":" sk-1 "},"env":{"E":"1"}}},
    "claude":{"work":{"settings":{"model":"opus","env":{"X":"1"}},"env":{"ANTHROPIC_MODEL":"m"}}}}}})";

TEST_F(ConfHarnessesTest, ProfileWithoutAuthOrConfigKeepsItsEnv) {
  auto cfg = Config(kProfiles);
  NamedProfileFunc named = ProfileNamed(*cfg, OwnerDir());
  std::optional<harness::Profile> p = named("kimi", "plain");
  ASSERT_TRUE(p);
  harness::Profile want;
  want.Name = "plain";
  want.Env = {{"K", "v"}};
  EXPECT_EQ(*p, want);
  EXPECT_FALSE(std::filesystem::exists(OwnerDir() + "/profiles"));

  EXPECT_FALSE(named("kimi", "other"));
  EXPECT_FALSE(named("dsh", "plain"));
}

TEST_F(ConfHarnessesTest, CodexProfileGetsItsOverlay) {
  auto cfg = Config(kProfiles);
  std::optional<harness::Profile> p = ProfileNamed(*cfg, OwnerDir())("codex", "work");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "work");
  EXPECT_EQ(p->Config.at("model_provider"), "\"quav-work\"");
  EXPECT_EQ(p->Config.at("model_providers.quav-work.env_key"), "\"QUAV_PROFILE_WORK_API_KEY\"");
  EXPECT_THAT(p->Env,
              UnorderedElementsAre(Pair("E", "1"), Pair("QUAV_PROFILE_WORK_API_KEY", "sk-1")));
  EXPECT_EQ(p->SettingsPath, "");
}

TEST_F(ConfHarnessesTest, ClaudeSettingsAreWrittenPrivately) {
  auto cfg = Config(kProfiles);
  harness::StringMap seen_env;
  ClaudeSettingsFunc claude = [&](const harness::JSONValues& s, const harness::StringMap& env) {
    seen_env = env;
    harness::JSONValues out = s;
    out["marked"] = "true";
    return out;
  };
  const std::string file = OwnerDir() + "/profiles/claude.work.settings.json";
  // Replaced whole at every resolution, whatever was there.
  base::MakeDirs(OwnerDir() + "/profiles");
  base::WriteFileAtomic(file, "an earlier content that is longer than the new one", 0644);

  std::optional<harness::Profile> p = ProfileNamed(*cfg, OwnerDir(), claude)("claude", "work");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SettingsPath, file);
  EXPECT_THAT(p->Settings, IsEmpty());
  EXPECT_THAT(p->Config, IsEmpty());
  EXPECT_THAT(p->Env, ElementsAre(Pair("ANTHROPIC_MODEL", "m")));
  EXPECT_THAT(seen_env, ElementsAre(Pair("ANTHROPIC_MODEL", "m")));
  EXPECT_EQ(base::ReadFile(file), R"({"env":{"X":"1"},"marked":true,"model":"opus"})");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(OwnerDir() + "/profiles"), 0700u);
}

TEST_F(ConfHarnessesTest, ProfilesFolderIsMadePrivate) {
  auto cfg = Config(kProfiles);
  const std::string owner = tmp_.path() + "/fresh-owner";
  base::MakeDirs(owner);
  std::optional<harness::Profile> p = ProfileNamed(*cfg, owner)("claude", "work");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SettingsPath, owner + "/profiles/claude.work.settings.json");
  // Without the adapter's own settings the profile's are written as they are.
  EXPECT_EQ(base::ReadFile(p->SettingsPath), R"({"env":{"X":"1"},"model":"opus"})");
  EXPECT_EQ(ModeOf(owner + "/profiles"), 0700u);
  EXPECT_EQ(ModeOf(p->SettingsPath), 0600u);
}

TEST_F(ConfHarnessesTest, WriteProfileSettingsRefusals) {
  EXPECT_EQ(base::FailureText([&] {
              WriteProfileSettings(OwnerDir(), "claude", "work", {{"model", "{not json"}});
            }).rfind("profile work of harness claude: its settings are not JSON: ", 0),
            0u);
  EXPECT_TRUE(base::ThrowsText(
      [&] {
        WriteProfileSettings(OwnerDir(), "claude", "work", {{"model", ""}});
      },
      "its settings are not JSON"));
  EXPECT_TRUE(base::ThrowsText(
      [&] {
        WriteProfileSettings(OwnerDir(), "claude", "work", {{"model", "1 2"}});
      },
      "its settings are not JSON"));
  for (const char* bad : {"../x", "a/b", ""}) {
    EXPECT_TRUE(base::ThrowsText(
        [&] {
          WriteProfileSettings(OwnerDir(), "claude", bad, {{"model", "1"}});
        },
        "not a profile of session.profiles"))
        << bad;
    EXPECT_TRUE(base::ThrowsText(
        [&] {
          WriteProfileSettings(OwnerDir(), bad, "work", {{"model", "1"}});
        },
        "not a profile of session.profiles"))
        << bad;
  }
  // The owner folder holds a file where the folder goes: the file system's failure.
  base::MakeDirs(tmp_.path() + "/blocked");
  Put(tmp_.path() + "/blocked/profiles", "", 0644);
  EXPECT_TRUE(base::ThrowsErrno(
      [&] {
        WriteProfileSettings(tmp_.path() + "/blocked", "claude", "work", {{"m", "1"}});
      },
      ENOTDIR));
}

TEST_F(ConfHarnessesTest, AgentProfiles) {
  auto cfg = Config(kProfiles);
  EXPECT_FALSE(ProfileLookup(*cfg, OwnerDir(), nullptr));

  // The agent module's answers: ann and bob name profiles, cy none, and nobody is not there.
  port::testing::FakeAgentProfiles agents;
  agents.profile = [](const std::string& agent) -> std::optional<std::string> {
    if (agent == "broken") throw base::Error("agents: the store is closed");
    if (agent == "ann") return "plain";
    if (agent == "bob") return "ghost";
    if (agent == "cy") return "";
    return std::nullopt;
  };
  std::vector<std::string>& asked = agents.asked;
  AgentProfileLookupFunc lookup = ProfileLookup(*cfg, OwnerDir(), &agents);
  ASSERT_TRUE(lookup);

  EXPECT_FALSE(lookup("", "kimi"));
  EXPECT_THAT(asked, IsEmpty());
  EXPECT_FALSE(lookup("nobody", "kimi"));
  EXPECT_FALSE(lookup("cy", "kimi"));
  std::optional<harness::Profile> p = lookup("ann", "kimi");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "plain");
  EXPECT_EQ(
      base::FailureText([&] { lookup("bob", "kimi"); }),
      "this device keeps no profile \"ghost\" for harness kimi (session.profiles.kimi.ghost)");
  EXPECT_EQ(base::FailureText([&] { lookup("ann", "dsh"); }),
            "this device keeps no profile \"plain\" for harness dsh (session.profiles.dsh.plain)");
  EXPECT_EQ(base::FailureText([&] { lookup("broken", "kimi"); }), "agents: the store is closed");
}

TEST_F(ConfHarnessesTest, LiveProfilesFollowTheFolder) {
  auto cfg = Config();
  auto live = LiveProfiles(*cfg);
  EXPECT_FALSE(live());
  Entrypoint(kProfiles);
  std::optional<session::ProfileTable> table = live();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_TRUE(ProfileNamed(*cfg, OwnerDir())("kimi", "plain"));
}

}  // namespace
}  // namespace quav::daemon
