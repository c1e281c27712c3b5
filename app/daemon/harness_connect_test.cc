/*
 * Drives HarnessConnect through apply, reconcile, refresh and status, mostly against fake claude
 * and codex programs in a temporary home, and checks both the reported rows and the program calls
 * behind them. The fixture's Keeper() copies the manager m but reads mode and programs through the
 * fixture on demand. A test therefore changes m before it builds a keeper, may change mode at any
 * time, and must not let a keeper outlive the fixture.
 */
#include "app/daemon/harness_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/conf/conf.h"
#include "app/conf/host_settings.h"
#include "app/internal/mcpconnect/fake_harnesses_testutil.h"
#include "app/module/session/harness_table.h"
#include "app/module/session/settings.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "server/api/model/host.h"

namespace quav::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A HarnessConnection as its fields, for comparisons.
std::vector<std::string> Rows(const api::HostConnect& c) {
  // Each row is "name adapter state", with the detail in brackets only when it is set. An empty
  // state leaves a trailing space, as in "claude claude ".
  std::vector<std::string> out;
  for (const auto& h : c.GetHarnesses()) {
    out.push_back(h->Name + " " + h->Adapter + " " + h->State +
                  (h->IsSetDetail() ? " [" + h->GetDetail() + "]" : ""));
  }
  return out;
}

// The table is a map, so the insertion order below has no effect on the result. Of its eight
// entries, dsh and mine fail Joined, empty has no command, and claude-work repeats claude, which
// leaves four.
TEST(ConnectProgramsTest, JoinedEntriesInNameOrderOnceEach) {
  auto entry = [](std::string adapter, std::vector<std::string> command,
                  std::map<std::string, std::string> env = {}) {
    session::Harness h;
    h.Adapter = std::move(adapter);
    h.Command = std::move(command);
    h.Env = std::move(env);
    return h;
  };
  session::HarnessTable table;
  table["codex"] = entry("codex", {"codex"});
  table["claude-work"] = entry("claude", {"claude", "--verbose"});
  table["claude"] = entry("claude", {"claude"});
  // Same command as claude, but its own environment makes it a separate configuration, so it
  // survives the removal of duplicates.
  table["claude-other"] = entry("claude", {"claude"}, {{"CLAUDE_CONFIG_DIR", "/w"}});
  table["mine"] = entry("claude", {"/opt/bin/claude-wrapper"});
  table["dsh"] = entry("dsh", {"dsh"});
  table["win"] = entry("codex", {"C:\\bin\\codex.cmd"});
  // The check for an empty command has to come before Joined, which is given Command[0].
  table["empty"] = entry("claude", {});
  std::vector<std::string> got;
  for (const mcpconnect::Program& p : connectPrograms(table)) {
    got.push_back(p.Name + " " + p.Adapter + " " + p.Path + " " + std::to_string(p.Env.size()));
  }
  // claude-work runs the same claude with the same environment as claude, which comes first.
  EXPECT_THAT(got, ElementsAre("claude claude claude 0", "claude-other claude claude 1",
                               "codex codex codex 0", "win codex C:\\bin\\codex.cmd 0"));
}

// A keeper over the fake programs in a temporary home, its mode the test's own.
class KeeperTest : public ::testing::Test {
 protected:
  KeeperTest()
      : bin(base::JoinPath(dir.path(), "bin")),
        home(base::JoinPath(dir.path(), "home")),
        log(base::JoinPath(dir.path(), "calls.log")),
        exe(base::JoinPath(dir.path(), "quav")) {
    mcpconnect::testing::WriteFakeHarnesses(bin);
    base::MakeDirs(home);
    m.Exe = exe;
    m.Home = home;
    // The fakes' folder leads PATH, so the bare names claude and codex resolve there before any
    // installed program. FAKE_LOG names the file that Calls() reads back.
    m.Env = {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + home, "FAKE_LOG=" + log};
  }

  std::unique_ptr<HarnessConnect> Keeper() {
    return std::make_unique<HarnessConnect>(
        m,
        [this] {
          // The keeper calls this on whichever thread runs status or reconcile, hence the lock
          // shared with SetMode.
          std::lock_guard lock(mu);
          return mode;
        },
        [this] { return programs; });
  }
  void SetMode(std::string to) {
    std::lock_guard lock(mu);
    mode = std::move(to);
  }
  std::vector<std::string> Calls() const { return mcpconnect::testing::LoggedCalls(log); }
  void ClearCalls() { base::WriteFileAtomic(log, ""); }
  std::string ClaudeFile() const { return base::JoinPath(home, ".claude.json"); }

  // Declared before the paths, because members are initialised in declaration order and the paths
  // are built from dir.path().
  base::TempDir dir;
  std::string bin, home, log, exe;
  mcpconnect::Manager m;
  std::vector<mcpconnect::Program> programs = {{"claude", "claude", "claude", {}},
                                               {"codex", "codex", "codex", {}}};
  std::mutex mu;  // guards mode
  std::string mode = "on";
};

// Building a keeper runs no pass: the mode is already live, while the list is present but empty
// and no program has been called.
TEST_F(KeeperTest, StatusBeforeAnyPass) {
  api::HostConnect c = Keeper()->status();
  EXPECT_EQ(c.Mode, "on");
  ASSERT_TRUE(c.Harnesses.has_value()) << "an empty list, not an absent one";
  EXPECT_THAT(*c.Harnesses, IsEmpty());
  EXPECT_FALSE(c.IsSetProblem());
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(KeeperTest, OnOffAndTheStartAfterOff) {
  auto k = Keeper();
  k->apply("on");
  EXPECT_THAT(Rows(k->status()), ElementsAre("claude claude connected", "codex codex connected"));

  // Off removes ours; the next host start adds nothing back.
  SetMode("off");
  // apply goes by its argument and does not ask for the live mode. SetMode above is what status
  // and the next keeper's reconcile will see.
  k->apply("off");
  EXPECT_THAT(Rows(k->status()), ElementsAre("claude claude none", "codex codex none"));
  ClearCalls();
  // A second keeper stands for the restarted host. It starts with no remembered statuses, so the
  // rows below come from its own pass.
  auto next = Keeper();
  next->reconcile();
  // With the mode "off", reconcile only reads. Codex is asked through its program, while claude's
  // state is found without a call to claude.
  EXPECT_THAT(Calls(), ElementsAre("codex mcp get quav --json"));
  api::HostConnect c = next->status();
  EXPECT_EQ(c.Mode, "off");
  EXPECT_THAT(Rows(c), ElementsAre("claude claude none", "codex codex none"));

  // On again when it already is: a full pass, which repairs what went stale.
  SetMode("on");
  // The entry now names /old/quav instead of exe, so it exists but is stale.
  base::WriteFileAtomic(ClaudeFile(), mcpconnect::testing::ClaudeConfigJSON("/old/quav", "mcp"));
  next->reconcile();
  EXPECT_THAT(Rows(next->status()),
              ElementsAre("claude claude connected", "codex codex connected"));
  ClearCalls();
  base::WriteFileAtomic(ClaudeFile(), mcpconnect::testing::ClaudeConfigJSON("/old/quav", "mcp"));
  next->apply("on");
  // The stale claude entry is removed before the new one is added. Codex is already connected, so
  // its query is not followed by a change.
  EXPECT_THAT(Calls(), ElementsAre("claude mcp remove --scope user quav",
                                   "claude mcp add --scope user quav -- " + exe + " mcp",
                                   "codex mcp get quav --json"));
}

TEST_F(KeeperTest, AFailedPassIsTheProblemUntilTheNext) {
  // A lone brace is cut-off JSON, which makes claude's part of the pass fail while codex's part
  // still goes through.
  base::WriteFileAtomic(ClaudeFile(), "{");
  auto k = Keeper();
  const std::string why = "claude: " + ClaudeFile() + " is not JSON claude wrote";
  try {
    k->apply("on");
    // Without this line, an apply that did not throw would slip past the catch unnoticed.
    ADD_FAILURE() << "the hook's pass failed";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), why);
  }
  // The pass stores its statuses and problem before it rethrows, so status can report them after
  // the exception.
  api::HostConnect c = k->status();
  EXPECT_THAT(Rows(c), ElementsAre("claude claude ", "codex codex connected"));
  EXPECT_EQ(c.GetProblem(), why);

  // The start-up pass and a refresh say nothing, but note it.
  EXPECT_NO_THROW(k->reconcile());
  EXPECT_NO_THROW(k->refresh());
  // Every pass replaces the last result, so these rows are the refresh's. A failed read gives
  // "none" with a detail, where the failed apply above left the state empty.
  c = k->status();
  EXPECT_THAT(Rows(c),
              ElementsAre("claude claude none [" + ClaudeFile() + " is not JSON claude wrote]",
                          "codex codex connected"));
  EXPECT_EQ(c.GetProblem(), why);

  // With the file gone there is nothing left to misread, and the next pass overwrites the old
  // problem with an empty one.
  std::remove(ClaudeFile().c_str());
  k->refresh();
  EXPECT_FALSE(k->status().IsSetProblem());
  EXPECT_THAT(Rows(k->status()), ElementsAre("claude claude none", "codex codex connected"));
}

// The signals and counters are declared before the keeper and the threads, so they are destroyed
// after them; the Run callback holds references to them.
TEST_F(KeeperTest, PassesNeverOverlapAndStatusNeverWaits) {
  // Every program call waits for the test's go, and counts how many run at once.
  base::Signal entered;
  // Notified once, yet three calls wait on it, so a single Notify must also let the later calls
  // through.
  base::Signal go;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  m.LookPath = [](const std::string& name, const std::vector<std::string>&) {
    return std::optional<std::string>("/fake/" + name);
  };
  m.Run = [&](const base::Context&, const std::string&, const std::vector<std::string>& args,
              const std::vector<std::string>&) {
    int now = ++running;
    most = std::max(most.load(), now);
    ++calls;
    entered.Notify();
    go.Wait();
    --running;
    // For the arguments "mcp get ..." this is the answer of a codex without the entry, so the
    // apply pass goes on to add it. It never changes, so the later refresh still finds "none"
    // after the add.
    if (args[1] == "get") {
      return mcpconnect::Ran{"No MCP server named quav",
                             std::make_exception_ptr(base::Error("exit status 1"))};
    }
    return mcpconnect::Ran{};
  };
  programs = {{"codex", "codex", "codex", {}}};
  auto k = Keeper();
  std::jthread apply([&] { k->apply("on"); });
  // Once this returns, apply is inside a program call and holds applying_, so the refresh started
  // below can only run second.
  ASSERT_TRUE(entered.Wait(base::Context().WithTimeout(base::kSecond * 20)));
  // The pass holds its lock inside a program call; the status answers all the same.
  api::HostConnect c = k->status();
  EXPECT_EQ(c.Mode, "on");
  // The statuses are written when a pass ends, so nothing is remembered yet.
  EXPECT_THAT(Rows(c), IsEmpty());
  std::jthread refresh([&] { k->refresh(); });
  go.Notify();
  apply.join();
  refresh.join();
  // Had the refresh entered while apply was still in a call, two calls could have run at once and
  // raised this to 2.
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(calls.load(), 3);  // get and add, then the refresh's get
  EXPECT_THAT(Rows(k->status()), ElementsAre("codex codex none"));
}

TEST_F(KeeperTest, APassIsCutOffAtItsLimit) {
  base::MakeDirs(base::JoinPath(home, ".codex"));
  // This marker file makes the fake codex hang on its get call, so only the pass limit can end it.
  base::WriteFileAtomic(base::JoinPath(home, ".codex/hang-get"), "");
  programs = {{"codex", "codex", "codex", {}}};
  // Built directly to set a limit of 200 ms. The null time source means the real clock, so the
  // test really waits that long.
  HarnessConnect k(
      m, [] { return std::string("on"); }, [this] { return programs; }, nullptr,
      base::kMillisecond * 200);
  k.refresh();
  EXPECT_EQ(k.status().GetProblem(), "codex: codex mcp get quav: context deadline exceeded: ");
}

TEST(NewHarnessConnectTest, FromTheConfiguration) {
  base::TempDir tmp;
  EXPECT_EQ(NewHarnessConnect(nullptr, "/bin/quav"), nullptr);
  auto load = [&](const std::string& home) {
    std::string conf = tmp.path() + "/conf";
    base::MakeDirs(conf);
    base::WriteFileAtomic(conf + "/entrypoint.json",
                          R"({"harness":{"connect":"off"},"session":{"harnesses":{)"
                          R"("work":{"adapter":"claude","command":["claude"]},)"
                          R"("dsh":{"adapter":"dsh","command":["dsh"]}}}})");
    conf::Inputs in;
    in.Flags["config"] = conf;
    // Every variable reads as unset, which keeps the environment of the machine running the test
    // out of the configuration.
    in.Env = [](std::string_view) { return std::optional<std::string>(); };
    in.GOOS = "linux";
    in.Home = home;
    return conf::Config::Load({conf::Host(), conf::Harness(), session::Settings()}, in);
  };
  std::shared_ptr<conf::Config> cfg = load(tmp.path());
  EXPECT_EQ(NewHarnessConnect(cfg, ""), nullptr);
  std::shared_ptr<HarnessConnect> k = NewHarnessConnect(cfg, "/bin/quav");
  ASSERT_NE(k, nullptr);
  api::HostConnect c = k->status();
  EXPECT_EQ(c.Mode, "off");
  // The work entry qualifies as a program, but creating the keeper runs no pass, so no row exists
  // yet.
  EXPECT_THAT(Rows(c), IsEmpty());
}

}  // namespace
}  // namespace quav::daemon
