/*
 * Exercises the adapter from outside: its fixed features, the checks made before a run opens, the
 * waits a run receives, and what is handed to the launched program. Runs are opened either
 * directly on a bare peer channel, when only the configuration matters, or through the shared rig.
 * The tables that translate modes and tool servers are tested as plain functions, without a run.
 */
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/harness/kimi/kimi.h"
#include "app/module/session/harness/kimi/kimi_testing.h"
#include "app/module/session/harness/kimi/run.h"
#include "base/error.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quav::session::harness::kimi {
namespace {

using testing::Peer;
using testing::Rig;

TEST(AdapterTest, FeaturesAreKimisFixedSet) {
  Features f = Adapter{}.Features();
  EXPECT_TRUE(f.Messages && f.HeldRequests && f.Resume && f.Fork && f.Model && f.Interrupt &&
              f.Compact && f.CompactInstructions && f.LiveSettings && f.LiveMode && f.Commands &&
              f.MemoryTaken);
  EXPECT_FALSE(f.Goals || f.ModeKept);
  EXPECT_THAT(f.Efforts, ::testing::ElementsAre("off", "low", "medium", "high", "on"));
  EXPECT_THAT(f.Models, ::testing::ElementsAre("kimi-code/kimi-for-coding"));
  EXPECT_THAT(f.Modes, ::testing::ElementsAre("plan", "ask", "auto", "bypass"));
  Adapter a;
  EXPECT_EQ(a.Tested(), "2.3");
  EXPECT_THAT(a.VersionArgs(), ::testing::ElementsAre("--version"));
}

// The spec starts with all three things wrong, and each step puts one right. Every expected error
// therefore also proves that its check comes before those for the faults still left in the spec.
TEST(AdapterTest, OpenChecksChannelThenFolderThenMode) {
  Adapter a;
  RunSpec spec;
  spec.WorkingDir = "/no/such/folder";
  spec.Mode = "edits";
  try {
    a.Open(base::Context(), spec);
    FAIL() << "opened without a channel";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNeedsChannel));
    EXPECT_STREQ(e.what(), "kimi: runs only on a structured channel");
  }
  spec.Channel = std::make_shared<Peer>();
  try {
    a.Open(base::Context(), spec);
    FAIL() << "opened in a folder that is not there";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "the working folder is not there: /no/such/folder");
  }
  // The folder must now pass, or the mode would never be looked at.
  spec.WorkingDir = "/tmp";
  for (const char* mode : {"edits", "dont_ask"}) {
    spec.Mode = mode;
    try {
      a.Open(base::Context(), spec);
      FAIL() << "opened in mode " << mode;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("kimi: no mode of Kimi's is given for ") + mode);
    }
  }
}

TEST(AdapterTest, ZeroAdapterTakesTheDefaults) {
  // Opens a run on the smallest spec that passes the checks and returns it as a Krun, so that the
  // waits it was given can be read.
  auto open = [](const Adapter& a) {
    RunSpec spec;
    spec.Channel = std::make_shared<Peer>();
    spec.WorkingDir = "/tmp";
    spec.Mode = "";  // an empty mode passes
    Adapter copy = a;
    auto run = std::dynamic_pointer_cast<Krun>(copy.Open(base::Context(), spec));
    // An EXPECT is needed because an ASSERT returns without a value, which a lambda returning the
    // run does not allow.
    EXPECT_TRUE(run);
    return run;
  };
  auto run = open(Adapter{});
  EXPECT_EQ(run->wait, 30 * base::kSecond);
  EXPECT_EQ(run->compactWait, 10 * base::kMinute);
  EXPECT_EQ(run->poll, 100 * base::kMillisecond);
  EXPECT_EQ(run->logWait, 30 * base::kMinute);
  run->Close();

  // Mixes set and unset waits: Start and LogWait are kept, while the negative Compact falls back
  // to ten minutes just as zero would.
  Adapter a;
  a.Start = 5 * base::kSecond;
  a.Compact = -base::kSecond;
  a.LogWait = base::kMinute;
  a.Home = "/nowhere/kimi";
  run = open(a);
  EXPECT_EQ(run->wait, 5 * base::kSecond);
  EXPECT_EQ(run->compactWait, 10 * base::kMinute);
  EXPECT_EQ(run->logWait, base::kMinute);
  EXPECT_EQ(run->home, "/nowhere/kimi");
  run->Close();
}

TEST(AdapterTest, LaunchArgumentsAndEnvironment) {
  Rig rig;
  RunSpec spec;
  rig.Open(spec);
  EXPECT_THAT(rig.run->Args(), ::testing::ElementsAre("acp"));
  EXPECT_EQ(rig.run->Env(), (StringMap{{"KIMI_DISABLE_CRON", "1"}}));
  EXPECT_TRUE(rig.run->Unset().empty());

  // A second rig is opened because a run answers Env from the spec it was opened with.
  Rig trusted;
  spec.Trusted = true;
  trusted.Open(spec);
  EXPECT_EQ(trusted.run->Env(),
            (StringMap{{"KIMI_DISABLE_CRON", "1"}, {"KIMI_CODE_TRUST_WORKSPACE", "1"}}));
}

TEST(AdapterTest, ToolServersAsKimiTakesThem) {
  RunSpec spec;
  // Without an assistance the result is an empty array, not null.
  EXPECT_EQ(mcpServers(spec), Json::array());
  Assist assist;
  assist.Tools.Name = "quav";
  assist.Tools.Command = {"/bin/quav"};
  ToolServer plug;
  plug.Name = "plug";
  plug.Command = {"/bin/plug", "--serve", "x"};
  // The variables are given with ZED first but expected with ALPHA first, so the list follows the
  // order of names.
  plug.Env = {{"ZED", "1"}, {"ALPHA", "2"}};
  assist.More = {plug};
  spec.Assist = assist;
  // The host's own server comes before the added ones. The program's path is split from its
  // arguments, and empty args and env still appear as arrays.
  Json want = Json::parse(R"([
    {"args": [], "command": "/bin/quav", "env": [], "name": "quav"},
    {"args": ["--serve", "x"], "command": "/bin/plug",
     "env": [{"name": "ALPHA", "value": "2"}, {"name": "ZED", "value": "1"}], "name": "plug"}
  ])");
  EXPECT_EQ(mcpServers(spec), want);
}

TEST(AdapterTest, ModeTable) {
  struct Row {
    const char* host;
    const char* id;
    const char* label;
  };
  // "auto" stands in two rows, once as a host mode and once as Kimi's id. Checking both directions
  // catches a lookup that confuses the two columns.
  for (const Row& r :
       {Row{"plan", "plan", "Plan"}, Row{"ask", "default", "Always Ask"},
        Row{"auto", "yolo", "Ask When Needed"}, Row{"bypass", "auto", "Never Ask"}}) {
    const KimiMode* m = kimiMode(r.host);
    ASSERT_NE(m, nullptr) << r.host;
    EXPECT_EQ(m->id, r.id);
    EXPECT_EQ(m->name, r.label);
    EXPECT_EQ(modeLabel(r.id), r.label);
  }
  // Unknown names are not errors at this level: one lookup gives null and the other an empty
  // label.
  EXPECT_EQ(kimiMode("edits"), nullptr);
  EXPECT_EQ(modeLabel("nope"), "");
}

}  // namespace
}  // namespace quav::session::harness::kimi
