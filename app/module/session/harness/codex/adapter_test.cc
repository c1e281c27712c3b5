// What the adapter offers, how a run is opened and launched, and where the program keeps its
// files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/module/session/harness/codex/codex_testing.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::codex {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Peer;

// The process's CODEX_HOME, taken away for a test and put back after it.
class NoCodexHome {
 public:
  NoCodexHome() {
    // The value is copied into a string before the unset, because the pointer from getenv may no
    // longer be valid once the variable is removed.
    if (const char* v = std::getenv("CODEX_HOME")) saved_ = v;
    ::unsetenv("CODEX_HOME");
  }
  ~NoCodexHome() {
    // A variable that was absent is left alone, so a test that sets CODEX_HOME itself must unset
    // it before this runs. One that was set but empty comes back as empty, since saved_ then holds
    // an empty string.
    if (saved_) ::setenv("CODEX_HOME", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

// The content is of no matter, since the search for a rollout goes by file names. The parent
// folder must exist already: a stream that fails to open reports nothing here.
void Touch(const std::string& path) { std::ofstream(path) << "{}\n"; }

TEST(AdapterTest, Features) {
  Adapter a;
  harness::Features f = a.Features();
  EXPECT_TRUE(f.Messages && f.HeldRequests && f.Resume && f.Fork && f.Model && f.Interrupt &&
              f.Compact && f.Goals && f.Commands && f.MemoryTaken);
  // Features() does not assign these four, so this pins their defaults: a default that changed
  // would otherwise offer the host something the adapter never declared.
  EXPECT_FALSE(f.CompactInstructions || f.LiveSettings || f.LiveMode || f.ModeKept);
  EXPECT_THAT(f.Efforts, ElementsAre("low", "medium", "high", "xhigh", "max", "ultra"));
  // Three of the host's six modes have no entry in the mode table and are left out. The order is
  // that of kModes; the table itself is sorted and would give ask, bypass, plan.
  EXPECT_THAT(f.Modes, ElementsAre("plan", "ask", "bypass"));
  EXPECT_TRUE(f.Models.empty());
  EXPECT_EQ(a.Tested(), "0.162");
  EXPECT_THAT(a.VersionArgs(), ElementsAre("--version"));
  ASSERT_NE(Settings(), nullptr);
  EXPECT_EQ(Settings()->Name, "codex");
}

TEST(AdapterTest, ArgsOfABareRunAreTheServerAlone) {
  // Args, Env and Unset read nothing but the spec, so a run that was built but not begun is
  // enough, and the null and zero arguments are not used.
  AppServerRun run(RunSpec{}, nullptr, base::Duration::zero());
  EXPECT_THAT(run.Args(), ElementsAre("app-server"));
  EXPECT_TRUE(run.Env().empty());
  EXPECT_TRUE(run.Unset().empty());
}

TEST(AdapterTest, ArgsCarryEffortModelProfileAndToolServers) {
  RunSpec spec;
  spec.Effort = "high";
  // The quote and the line break must come out escaped inside the quoted value, so that the
  // setting stays a single well-formed argument.
  spec.Model = "m\"1\n";
  spec.Profile = Profile{};
  // The keys are listed out of order to show that they go out sorted. "gone" parses as JSON but
  // has no TOML form, so its key is dropped while the others stay. A dotted key is passed on as
  // written, but a dotted member name inside an object is quoted, as with "a.b" in t.
  spec.Profile->Config = {{"z", "{}"},
                          {"list", R"([1,"a"])"},
                          {"f", "3.0"},
                          {"big", "1000000.0"},
                          {"gone", "null"},
                          {"t", R"({"a.b":1,"a_b-1":true})"},
                          {"model_providers.x.base_url", R"("http://127.0.0.1:9/v1")"}};
  spec.Assist = Assist{};
  spec.Assist->Tools =
      ToolServer{"quav", {"/bin/quav", "mcp"}, {{"QUAV_SOCKET", "/s"}, {"K", "v"}}, {}};
  // The server with the empty name adds no arguments to the expected list. "one" has a command of
  // a single word, so its args are an empty list, and it gets no env_vars line because it sets no
  // variables.
  spec.Assist->More = {ToolServer{"one", {"tool"}, {}, {}}, ToolServer{"", {"x"}, {}, {}}};
  // The approvals go to the first server alone, and just when it is Assist's own Tools, so "one"
  // gets none.
  spec.Assist->Allow = {"ask_person", "note"};
  AppServerRun run(spec, nullptr, base::Duration::zero());
  EXPECT_THAT(run.Args(), ElementsAreArray(std::vector<std::string>{
                              "app-server",
                              "-c",
                              "model_reasoning_effort=\"high\"",
                              "-c",
                              "model=\"m\\\"1\\n\"",
                              "-c",
                              "big=1e+06",
                              "-c",
                              "f=3.0",
                              "-c",
                              "list=[1, \"a\"]",
                              "-c",
                              "model_providers.x.base_url=\"http://127.0.0.1:9/v1\"",
                              "-c",
                              "t={\"a.b\" = 1, a_b-1 = true}",
                              "-c",
                              "z={}",
                              "-c",
                              "mcp_servers.quav.command=\"/bin/quav\"",
                              "-c",
                              "mcp_servers.quav.args=[\"mcp\"]",
                              "-c",
                              "mcp_servers.quav.env_vars=[\"K\", \"QUAV_SOCKET\"]",
                              "-c",
                              "mcp_servers.quav.tools.ask_person.approval_mode=\"approve\"",
                              "-c",
                              "mcp_servers.quav.tools.note.approval_mode=\"approve\"",
                              "-c",
                              "mcp_servers.one.command=\"tool\"",
                              "-c",
                              "mcp_servers.one.args=[]",
                          }));
  // The servers' values never stand on the command line: they go through the environment.
  for (const std::string& a : run.Args()) EXPECT_EQ(a.find("/s\""), std::string::npos) << a;
  // The two halves must agree: env_vars on the command line names K and QUAV_SOCKET, and this map
  // supplies their values.
  EXPECT_EQ(run.Env(), (StringMap{{"K", "v"}, {"QUAV_SOCKET", "/s"}}));
}

TEST(AdapterTest, TomlValues) {
  struct Case {
    const char* json;
    // No value means the JSON has no TOML form. A null deep inside spoils the whole value instead
    // of being skipped: [1,null] gives nothing, not [1]. The integer 18446744073709551615 is the
    // largest unsigned 64-bit number and passes only through the unsigned case, as a signed one
    // cannot hold it.
    std::optional<std::string> toml;
  } cases[] = {
      {R"("a<b")", R"("a\u003cb")"},
      {"true", "true"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.5e-05", "2.5e-05"},
      {"0.5", "0.5"},
      {"[]", "[]"},
      {"[[1],{}]", "[[1], {}]"},
      {R"({"":1,"ok":"x"})", R"({"" = 1, ok = "x"})"},
      {"null", std::nullopt},
      {"[1,null]", std::nullopt},
      {R"({"a":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Json> v = Parse(c.json);
    // This must be an ASSERT, as the next line dereferences the parsed value.
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(tomlValue(*v), c.toml) << c.json;
  }
}

TEST(AdapterTest, ModeTables) {
  ASSERT_NE(codexMode("ask"), nullptr);
  EXPECT_EQ(codexMode("ask")->approval, "untrusted");
  EXPECT_EQ(codexMode("ask")->sandbox, "danger-full-access");
  EXPECT_EQ(codexMode("ask")->reviewer, "user");
  EXPECT_EQ(codexMode("plan")->sandbox, "read-only");
  // "edits" is a mode the host knows but the table lacks, and the answer is a null pointer, so
  // callers have to check before reading the fields.
  EXPECT_EQ(codexMode("edits"), nullptr);
  EXPECT_EQ(sandboxType("workspace-write"), "workspaceWrite");
  EXPECT_EQ(sandboxName("dangerFullAccess"), "danger-full-access");
  EXPECT_EQ(sandboxName("other"), "");
}

TEST(AdapterTest, Home) {
  // Without this, a CODEX_HOME in the environment of whoever runs the tests would win over the
  // USERPROFILE and HOME entries below.
  NoCodexHome clean;
  EXPECT_EQ(codexHome({{"CODEX_HOME", "rel/h"}}), "rel/h");
  // An empty entry in the map still counts as found, so the process's own variable is not
  // consulted, and the path falls through to the user's folder.
  EXPECT_EQ(codexHome({{"CODEX_HOME", ""}, {"USERPROFILE", "/u"}}), "/u/.codex");
  EXPECT_EQ(codexHome({{"HOME", "/home/p"}}), "/home/p/.codex");
  // An empty USERPROFILE is an error and does not fall back to HOME or to this process's own home.
  EXPECT_EQ(base::FailureText([] {
              codexHome({{"USERPROFILE", ""}});
            }),
            "codex: home directory is not set");
  ::setenv("CODEX_HOME", "/from/process", 1);
  EXPECT_EQ(codexHome({}), "/from/process");
  // With both set, the map wins over the process.
  EXPECT_EQ(codexHome({{"CODEX_HOME", "/map"}}), "/map");
  ::unsetenv("CODEX_HOME");
}

TEST(AdapterTest, KeptLooksForTheRollout) {
  base::TempDir tmp;
  const std::string home = tmp.path() + "/h";
  const StringMap env = {{"CODEX_HOME", home}};
  // No folders at all: surely not kept.
  EXPECT_FALSE(kept(env, "", "abc"));
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/sessions").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home + "/sessions/2026").c_str(), 0700), 0);
  // The name has the right prefix but not the id, so the search must go through the year folder
  // and still answer no.
  Touch(home + "/sessions/2026/rollout-2026-01-01T00-00-00-other.jsonl");
  EXPECT_FALSE(kept(env, "", "abc"));
  ASSERT_EQ(::mkdir((home + "/archived_sessions").c_str(), 0700), 0);
  // The name holds the id in capitals and the lookup uses small letters; kept lowers both sides
  // before comparing. The file lies directly in the archive, without year folders.
  Touch(home + "/archived_sessions/rollout-2026-ABC.jsonl");
  EXPECT_TRUE(kept(env, "", "abc"));  // in the archive, another letter case
  // A relative home is taken from the working folder.
  EXPECT_TRUE(kept({{"CODEX_HOME", "h"}}, tmp.path(), "ABC"));
  // A link it does not follow makes the answer uncertain, so kept.
  ASSERT_EQ(::symlink("/nowhere", (home + "/sessions/2026/linked").c_str()), 0);
  // No rollout carries "zzz", so the link alone turns the answer. It is made last because from
  // then on this home can no longer give a plain no.
  EXPECT_TRUE(kept(env, "", "zzz"));
  // No home to look in: assumed kept.
  NoCodexHome clean;
  // codexHome throws on the empty USERPROFILE and kept turns that into true. CODEX_HOME has to be
  // out of the way, or it would be used before USERPROFILE is looked at.
  EXPECT_TRUE(kept({{"USERPROFILE", ""}}, "", "abc"));
}

TEST(AdapterTest, SaysLooksAtTheTextInLowerCase) {
  // Only the error's text is lowered, so the phrase passed in must already be in lower case to
  // match.
  EXPECT_TRUE(says(base::Error("thread/resume: No Rollout Found for x"), "no rollout found"));
  EXPECT_FALSE(says(base::Error("thread/resume: other"), "no rollout found"));
}

TEST(AdapterTest, OpenRefuses) {
  base::TempDir tmp;
  Adapter a;
  RunSpec spec;
  spec.WorkingDir = tmp.path();
  // The folder exists and the channel is the one thing amiss. The cases follow the order of the
  // checks in Open, each clearing the previous obstacle.
  EXPECT_TRUE(base::Throws([&] { a.Open(base::Context(), spec); }, ErrNeedsChannel));
  spec.Channel = std::make_shared<Peer>();
  // Neither sessions folder exists under this home, so kept answers a certain no, which the fork
  // below is refused for.
  spec.Env = {{"CODEX_HOME", tmp.path() + "/none"}};
  spec.Fork = Fork{"gone", ""};
  EXPECT_TRUE(base::Throws([&] { a.Open(base::Context(), spec); }, ErrNoForkRecord));
  // The fork is checked before the working folder, so leaving it in place would hide the refusal
  // expected next.
  spec.Fork.reset();
  spec.WorkingDir = tmp.path() + "/missing";
  EXPECT_THAT(base::FailureText([&] { a.Open(base::Context(), spec); }),
              ::testing::HasSubstr("the working folder is not there"));
}

TEST(AdapterTest, OpenRefusesToolServersThatNeedAnotherValueOfAVariable) {
  base::TempDir tmp;
  struct Case {
    const char* name;
    StringMap own;  // the run's own environment
    StringMap first, second;
    const char* error;  // empty: opened
  };
  const Case cases[] = {
      {"two servers",
       {},
       {{"TOKEN", "key-one"}},
       {{"TOKEN", "key-two"}},
       "codex: tool servers \"quav\" and \"more\" set the variable \"TOKEN\" to different "
       "values, and codex passes one value per variable"},
      {"a server and the run",
       {{"TOKEN", "key-run"}},
       {},
       {{"TOKEN", "key-two"}},
       "codex: tool server \"more\" sets the variable \"TOKEN\" to another value than the "
       "harness environment gives codex, and codex passes one value per variable"},
      {"the same value everywhere",
       {{"TOKEN", "key-one"}},
       {{"TOKEN", "key-one"}},
       {{"TOKEN", "key-one"}, {"OTHER", "x"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<Peer>();
    RunSpec spec;
    spec.WorkingDir = tmp.path();
    spec.Channel = peer;
    spec.Env = c.own;
    spec.Assist = Assist{};
    // The first server is Assist's own and the second comes from More, which is also the order in
    // which the error names them.
    spec.Assist->Tools = ToolServer{"quav", {"/bin/quav", "mcp"}, c.first, {}};
    spec.Assist->More = {ToolServer{"more", {"tool"}, c.second, {}}};
    Adapter a;
    if (std::string(c.error).empty()) {
      auto run = a.Open(base::Context(), spec);
      // Env merges the servers' variables and leaves out the run's own; TOKEN is here because the
      // servers set it, and two equal values make one entry.
      EXPECT_EQ(run->Env(), (StringMap{{"OTHER", "x"}, {"TOKEN", "key-one"}}));
      run->Close();
      continue;
    }
    std::string text = base::FailureText([&] { a.Open(base::Context(), spec); });
    EXPECT_EQ(text, c.error);
    // The values in the refused cases all begin with "key-", so this one search shows that the
    // message names variables without giving away what they hold.
    EXPECT_EQ(text.find("key-"), std::string::npos);
  }
}

TEST(AdapterTest, AResumeWhoseRolloutIsGoneStartsANewThread) {
  base::TempDir tmp;
  auto peer = std::make_shared<Peer>();
  Adapter a;
  RunSpec spec;
  spec.WorkingDir = tmp.path();
  spec.Channel = peer;
  spec.Resume = "gone";
  // The home is pointed at a folder that does not exist, so the outcome does not depend on
  // rollouts the user really has.
  spec.Env = {{"CODEX_HOME", tmp.path() + "/none"}};
  auto run = a.Open(base::Context(), spec);
  Json open = testing::Handshake(*peer, "fresh");
  // Unlike a fork, which is refused when its rollout is missing, a resume goes on with a new
  // thread.
  EXPECT_EQ(open["method"], "thread/start");
  auto obs = run->Observations();
  std::vector<Observation> os = testing::Until(obs, KindReady);
  EXPECT_THAT(testing::Kinds(os), ElementsAre(KindConversation, KindSettings, KindGoal, KindReady));
  run->Close();
}

}  // namespace
}  // namespace quav::session::harness::codex
