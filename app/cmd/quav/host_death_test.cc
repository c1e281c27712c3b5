// A host's death ends its harnesses, through the program itself: `quav serve` in a home folder of
// its own runs a session of the echo harness, is killed as a crash would kill it, and nothing of
// the harness's process group is left a second later; and a host that starts after one that left
// a group running ends that group, but never a group that is not the earlier host's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/internal/platform/groups.h"
#include "app/internal/platform/proc_testutil.h"
#include "app/internal/platform/process.h"
#include "base/file.h"

namespace quav::cmd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HostDeathTest : public testing::AgentHostTest {
 protected:
  // The ledger folder of the hosts of this data folder.
  std::string Ledgers() const { return folders_.data() + "/groups"; }
};

TEST_F(HostDeathTest, TheHarnessAndAllItStartedEndWithinASecondOfTheHostsKill) {
  const struct {
    const char* name;
    const char* command;  // as JSON
    size_t group;         // the processes of the harness's group: with the guard
    bool away;            // a child of the harness left for a session of its own
  } cases[] = {
      {"echo", R"(["cat"])", 2, false},
      // A child the harness started, which holds nothing of the host's once the host is gone.
      {"echo_with_child", R"(["sh", "-c", "sleep 600 & exec cat"])", 3, false},
      // One that left the group, as Claude Code runs its tools' commands.
      {"echo_with_escapee", R"(["sh", "-c", "setsid sleep 600 & exec cat"])", 2, true},
  };
  std::string table;
  for (const auto& c : cases) {
    table += std::string(table.empty() ? "" : ", ") + "\"" + c.name +
             R"(": {"adapter": "echo", "command": )" + c.command + "}";
  }
  Configure("{" + table + "}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    const std::string agent = std::string("agent_") + c.name;
    Json({"agent", "create", agent, "--harness", c.name, "--workdir", Home() + "/" + c.name});
    const std::string id = NewSession(agent);
    ASSERT_FALSE(id.empty());
    Json({"session", "send", id, "--text", "hello"});
    ASSERT_EQ(Reply(id), "echo: hello");
    std::vector<pid_t> harness = platform::testing::AwaitDescendants(host_->pid(), "cat", 1);
    ASSERT_EQ(harness.size(), 1u);
    const pid_t leader = harness[0];
    ASSERT_TRUE(platform::testing::Await(
        [&] { return platform::testing::GroupMembers(leader).size() == c.group; }));
    std::vector<pid_t> away;
    if (c.away) away = platform::testing::AwaitDescendants(host_->pid(), "sleep", 1);
    ASSERT_EQ(away.size(), c.away ? 1u : 0u);

    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
    ASSERT_TRUE(platform::testing::GroupGone(leader)) << "the harness outlived its host";
    for (pid_t p : away) EXPECT_TRUE(platform::testing::Gone(p)) << "what left the group lives on";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
    host_->Wait();
    host_.reset();
    host_out_.Reset();
  }
  // The next host still serves the sessions the dead one ran.
  Start();
  EXPECT_EQ(Json({"agent", "hosted"}).value("items", json::array()).size(), std::size(cases));
}

// A process group of the test's, alone in its session, as a host starts a harness.
std::unique_ptr<platform::GroupProcess> Sleeper() {
  base::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  return platform::GroupProcess::Spawn(platform::SpawnSpec{
      "/bin/sleep", {"sleep", "600"}, "", {}, {{0, null.get()}, {1, null.get()}, {2, null.get()}}});
}

TEST_F(HostDeathTest, TheNextHostEndsTheGroupsAnEarlierHostLeftAndOnlyThose) {
  Configure(R"({"echo": {"adapter": "echo", "command": ["cat"]}})");
  // What a host that died (an identity no process has: pids never reach 2^22 + 1) recorded: a
  // group that still runs, and one whose id is another process's now.
  std::unique_ptr<platform::GroupProcess> left = Sleeper();
  std::unique_ptr<platform::GroupProcess> stranger = Sleeper();
  const std::string dead = "4194999.1";
  platform::Ledger ledger{platform::BootID(),
                          dead,
                          {{left->pid(), *platform::StartTime(left->pid()), ""},
                           {stranger->pid(), *platform::StartTime(stranger->pid()) + 1, ""}}};
  base::MakeDirs(Ledgers(), 0700);
  base::WriteFileAtomic(Ledgers() + "/" + dead, platform::FormatLedger(ledger));

  Start();
  EXPECT_TRUE(platform::testing::GroupGone(left->pid()));
  EXPECT_EQ(left->Wait(), platform::kKilledExitCode);
  EXPECT_NE(platform::testing::ProcessState(stranger->pid()), 0) << "not the earlier host's";
  EXPECT_NE(platform::testing::ProcessState(stranger->pid()), 'Z');
  EXPECT_FALSE(std::filesystem::exists(Ledgers() + "/" + dead));

  // This host records the groups it starts, and a host that leaves cleanly leaves no record.
  Json({"agent", "create", "demo", "--harness", "echo", "--workdir", Home() + "/demo"});
  const std::string id = NewSession("demo");
  Json({"session", "send", id, "--text", "hello"});
  ASSERT_EQ(Reply(id), "echo: hello");
  std::vector<std::string> records = base::ListDir(Ledgers());
  ASSERT_EQ(records.size(), 1u);
  std::optional<platform::Ledger> own =
      platform::ParseLedger(base::ReadFile(Ledgers() + "/" + records[0], platform::kMaxLedger));
  ASSERT_TRUE(own);
  ASSERT_EQ(own->groups.size(), 1u);
  EXPECT_EQ(own->groups[0].mark.rfind("QUAV_RUNTIME=rt_", 0), 0u) << own->groups[0].mark;
  Stop();
  EXPECT_TRUE(base::ListDir(Ledgers()).empty());
}

}  // namespace
}  // namespace quav::cmd
