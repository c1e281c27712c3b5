#include "app/internal/platform/groups.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/platform/proc_testutil.h"
#include "app/internal/platform/process.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::platform {
namespace {

// A host identity no process has: pids never reach 2^22 + 1.
constexpr const char* kDeadHost = "4194999.12345";

TEST(LedgerTest, ItsTextReadsBackAndAnythingElseIsRefused) {
  Ledger l{"boot-1", "42.77", {{100, 5, "QUAV_RUNTIME=rt_1"}, {200, 6, ""}}};
  const std::string text = FormatLedger(l);
  EXPECT_EQ(text,
            "quav process groups 1\nboot boot-1\nhost 42.77\ngroup 100 5 QUAV_RUNTIME=rt_1\n"
            "group 200 6\n");
  std::optional<Ledger> back = ParseLedger(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->boot, "boot-1");
  EXPECT_EQ(back->host, "42.77");
  ASSERT_EQ(back->groups.size(), 2u);
  EXPECT_EQ(back->groups[0].group, 100);
  EXPECT_EQ(back->groups[0].start, 5u);
  EXPECT_EQ(back->groups[0].mark, "QUAV_RUNTIME=rt_1");
  EXPECT_EQ(back->groups[1].mark, "");
  // A mark that would break its line is left out.
  EXPECT_EQ(FormatLedger(Ledger{"b", "1.2", {{7, 8, "A=x\ny"}}}),
            "quav process groups 1\nboot b\nhost 1.2\ngroup 7 8\n");

  const std::string head = "quav process groups 1\nboot b\nhost 1.2\n";
  const char* refused[] = {
      "",
      "quav process groups 2\nboot b\nhost 1.2\n",
      "quav process groups 1\nhost 1.2\nboot b\n",
      "quav process groups 1\nboot \nhost 1.2\n",
      "quav process groups 1\nboot b\nhost 1\n",
      "quav process groups 1\nboot b\nhost x.2\n",
      "quav process groups 1\nboot b\nhost 1.2",  // no line feed at the end
  };
  for (const char* text : refused) EXPECT_FALSE(ParseLedger(text)) << text;
  const char* bad_groups[] = {
      "group 0 5\n",   // a kill of group 0 is one of the sweeper's own group
      "group 1 5\n",   // and of group 1, of every process
      "group -7 5\n",  //
      "group +7 5\n",  // only the ledger's own way of writing a number
      "group 07 5\n",  //
      "group 7\n",     //
      "group 7 x\n",   //
      "group 7 5 \n",  // an empty mark
      "grop 7 5\n",    //
      "group 7 5\ngroup 8 6",
  };
  for (const char* g : bad_groups) EXPECT_FALSE(ParseLedger(head + g)) << g;
  EXPECT_TRUE(ParseLedger(head + "group 7 5 A=b c\n"));

  std::string many = head;
  for (size_t i = 0; i < kMaxLedgerGroups; ++i) many += fmt::format("group {} 1\n", i + 2);
  EXPECT_TRUE(ParseLedger(many));
  EXPECT_FALSE(ParseLedger(many + "group 99999 1\n")) << "more groups than the bound";
  EXPECT_FALSE(ParseLedger(head + "group 7 5 " + std::string(kMaxLedger, 'x') + "\n"));
}

TEST(GroupLedgerTest, TheFileHoldsTheGroupsAndGoesWithTheLast) {
  base::TempDir tmp("ledger_test");
  const std::string dir = tmp.path() + "/groups";
  GroupLedger ledger(dir);
  EXPECT_EQ(ledger.path(), dir + "/" + HostIdentity());
  EXPECT_FALSE(std::filesystem::exists(dir)) << "nothing is written before a group is";
  ledger.Add(4000, 11, "M=1");
  ledger.Add(4001, 12, "");
  std::optional<Ledger> l = ParseLedger(base::ReadFile(ledger.path()));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->boot, BootID());
  EXPECT_EQ(l->host, HostIdentity());
  ASSERT_EQ(l->groups.size(), 2u);
  EXPECT_EQ(l->groups[1].group, 4001);
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
  ledger.Remove(4000);
  ledger.Remove(4000);  // nothing more
  l = ParseLedger(base::ReadFile(ledger.path()));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->groups.size(), 1u);
  EXPECT_EQ(l->groups[0].group, 4001);
  ledger.Remove(4001);
  EXPECT_FALSE(std::filesystem::exists(ledger.path()));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A process group of the test's, started as an earlier host would have started one.
struct Group {
  std::unique_ptr<GroupProcess> proc;

  // `script` in a shell with the environment given, alone in its group and session.
  explicit Group(const std::string& script, std::vector<std::string> env = {}) {
    env.push_back("PATH=/usr/bin:/bin");
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    proc = GroupProcess::Spawn(SpawnSpec{"/bin/sh",
                                         {"sh", "-c", script},
                                         "",
                                         env,
                                         {{0, null.get()}, {1, null.get()}, {2, null.get()}}});
  }
  pid_t id() const { return proc->pid(); }
  uint64_t start() const { return StartTime(proc->pid()).value_or(0); }
  // The leader ends and is reaped, and what it started runs on in the group.
  void LoseLeader() {
    ::kill(proc->pid(), SIGKILL);
    proc->Reap();
  }
  ~Group() {
    // Whatever the sweep left.
    if (proc->Closed()) ::kill(-proc->pid(), SIGKILL);
  }
};

bool Runs(const Group& g) { return !testing::GroupMembers(g.id()).empty(); }

// The guard of a host of that identity, waiting on a pipe the test holds, in a group whose leader
// (the shell that started it) has left.
struct Guard {
  Fd hold;
  std::unique_ptr<GroupProcess> proc;
  explicit Guard(const std::string& host) {
    Pipe p = MakePipe();
    std::string line = GuardCommandLine(host, "");
    std::vector<std::string> argv;
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find('\0', at);
      argv.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    proc = GroupProcess::Spawn(
        SpawnSpec{argv[0],
                  argv,
                  "",
                  {},
                  {{0, null.get()}, {1, null.get()}, {2, null.get()}, {3, p.read.get()}}});
    hold = std::move(p.write);
    proc->Reap();
  }
  pid_t group() const { return proc->pid(); }
  ~Guard() { ::kill(-proc->pid(), SIGKILL); }
};

TEST(SweepGroupsTest, EndsTheGroupsOfHostsThatAreGoneOnlyWhenTheyAreShownToBeTheirs) {
  base::TempDir tmp("sweep_test");
  const std::string dir = tmp.path() + "/groups";
  base::MakeDirs(dir, 0700);

  Group leader_runs("exec sleep 600");
  Group pid_reused("exec sleep 600");
  Group marked("sleep 600 & wait", {"QUAV_RUNTIME=rt_mine"});
  Group unmarked("sleep 600 & wait", {"QUAV_RUNTIME=rt_other"});
  Group escaped("exec sleep 600", {"QUAV_RUNTIME=rt_escaped"});
  Guard guard(kDeadHost);
  Group gone("exit 0");
  const pid_t gone_id = gone.id();
  gone.proc->Wait();
  Group left_behind("exit 0");
  const pid_t left_behind_id = left_behind.id();
  left_behind.proc->Wait();
  // A marked process is read for its mark only once it sleeps in `sleep`: one between fork and
  // the end of its exec can show no environment, or the one it was forked with.
  auto sleeping = [](pid_t p) {
    return testing::Comm(p) == "sleep" && testing::ProcessState(p) == 'S';
  };
  for (Group* g : {&marked, &unmarked}) {
    ASSERT_TRUE(testing::Await([&] {
      std::vector<pid_t> members = testing::GroupMembers(g->id());
      return members.size() == 2 && std::any_of(members.begin(), members.end(), sleeping);
    }));
  }
  ASSERT_TRUE(testing::Await([&] { return sleeping(escaped.id()); }));
  marked.LoseLeader();
  unmarked.LoseLeader();
  ASSERT_TRUE(testing::Await([&] { return testing::GroupMembers(guard.group()).size() == 1; }));

  struct Case {
    const char* name;
    LedgerGroup recorded;
    Swept::End want;
  } cases[] = {
      {"its leader runs with the recorded start",
       {leader_runs.id(), leader_runs.start(), ""},
       Swept::End::kEnded},
      {"its id is another process's now",
       {pid_reused.id(), pid_reused.start() + 1, ""},
       Swept::End::kLeftAlone},
      {"what is left carries its mark",
       {marked.id(), 1, "QUAV_RUNTIME=rt_mine"},
       Swept::End::kEnded},
      {"what is left carries another mark",
       {unmarked.id(), 1, "QUAV_RUNTIME=rt_none"},
       Swept::End::kLeftAlone},
      {"what left it carries its mark",
       {left_behind_id, 1, "QUAV_RUNTIME=rt_escaped"},
       Swept::End::kEnded},
      {"its guard runs", {guard.group(), 1, ""}, Swept::End::kEnded},
      {"nothing of it runs", {gone_id, 1, ""}, Swept::End::kGone},
      {"it is this process's own group", {::getpgrp(), 1, ""}, Swept::End::kGone},
  };
  Ledger dead{BootID(), kDeadHost, {}};
  for (const Case& c : cases) dead.groups.push_back(c.recorded);
  base::WriteFileAtomic(dir + "/" + kDeadHost, FormatLedger(dead));

  // A host that runs keeps its file and its groups, and a record of another boot tells of
  // processes that are gone with it.
  Group of_live_host("exec sleep 600");
  base::WriteFileAtomic(
      dir + "/" + HostIdentity(),
      FormatLedger(
          Ledger{BootID(), HostIdentity(), {{of_live_host.id(), of_live_host.start(), ""}}}));
  Group of_other_boot("exec sleep 600");
  const std::string other_boot_host = "4194998.1";
  base::WriteFileAtomic(
      dir + "/" + other_boot_host,
      FormatLedger(Ledger{
          "another-boot", other_boot_host, {{of_other_boot.id(), of_other_boot.start(), ""}}}));
  // What writes cut off by a host's death left, and by a live host's.
  base::WriteFileAtomic(dir + "/." + std::string(kDeadHost) + ".0a1b2c3d", "cut off");
  base::WriteFileAtomic(dir + "/." + HostIdentity() + ".0a1b2c3d", "being written");

  std::vector<Swept> swept = SweepGroups(dir);
  ASSERT_EQ(swept.size(), std::size(cases));
  for (size_t i = 0; i < swept.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(swept[i].host, kDeadHost);
    EXPECT_EQ(swept[i].group, cases[i].recorded.group);
    EXPECT_EQ(swept[i].end, cases[i].want);
    EXPECT_EQ(swept[i].why.empty(), cases[i].want != Swept::End::kLeftAlone);
  }
  EXPECT_TRUE(testing::GroupGone(leader_runs.id()));
  EXPECT_TRUE(testing::GroupGone(marked.id()));
  EXPECT_TRUE(testing::GroupGone(guard.group()));
  EXPECT_TRUE(testing::GroupGone(escaped.id()));
  for (const Group* g : {&pid_reused, &unmarked, &of_live_host, &of_other_boot}) {
    EXPECT_TRUE(Runs(*g)) << g->id() << " was not the earlier host's to end";
  }
  std::vector<std::string> left = base::ListDir(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"." + HostIdentity() + ".0a1b2c3d", HostIdentity()}));

  EXPECT_TRUE(SweepGroups(tmp.path() + "/none").empty()) << "a missing folder holds nothing";
}

// A host killed outright stays a zombie until its parent waits for it, and /proc still gives its
// start time then: it runs no more, and the next host sweeps what it left at once.
TEST(HostRunsTest, AHostKilledButNotYetReapedRunsNoMore) {
  base::TempDir tmp("zombie_test");
  const std::string dir = tmp.path() + "/groups";
  base::MakeDirs(dir, 0700);
  Group host("exec sleep 600");
  const uint64_t start = host.start();
  const std::string identity = fmt::format("{}.{}", host.id(), start);
  EXPECT_TRUE(HostRuns(identity));
  Group left("exec sleep 600");
  base::WriteFileAtomic(dir + "/" + identity,
                        FormatLedger(Ledger{BootID(), identity, {{left.id(), left.start(), ""}}}));

  ASSERT_EQ(::kill(host.id(), SIGKILL), 0);
  // Waits for its death and leaves it unreaped.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, host.id(), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(testing::ProcessState(host.id()), 'Z');
  ASSERT_EQ(StartTime(host.id()), start) << "a zombie still shows its start time";

  EXPECT_FALSE(HostRuns(identity));
  std::vector<Swept> swept = SweepGroups(dir);
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].host, identity);
  EXPECT_EQ(swept[0].end, Swept::End::kEnded);
  EXPECT_TRUE(testing::GroupGone(left.id()));
  EXPECT_TRUE(base::ListDir(dir).empty());
}

}  // namespace
}  // namespace quav::platform
