#include "app/internal/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/platform/groups.h"
#include "app/internal/platform/proc_testutil.h"
#include "base/build_tree_testing.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/temp_dir.h"

namespace quav::platform {
namespace {

using namespace std::chrono_literals;
using testing::AwaitSleepingIn;
using testing::Gone;
using testing::kFutexWait;
using testing::kPollWait;
using testing::ThreadId;

// Everything the end gives until its end of input.
std::string ReadAll(PipeEnd& end) {
  std::string out;
  char buf[4096];
  for (size_t n; (n = end.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// A shell command on pipes: standard input from /dev/null, standard output to the pipe.
struct Sh {
  std::unique_ptr<GroupProcess> proc;
  std::unique_ptr<PipeEnd> out;

  explicit Sh(const std::string& script, bool end_with_host = false,
              std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
    Pipe p = MakePipe();
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    SpawnSpec spec{"/bin/sh",
                   {"sh", "-c", script},
                   "",
                   std::move(env),
                   {{0, null.get()}, {1, p.write.get()}, {2, p.write.get()}}};
    spec.end_with_host = end_with_host;
    proc = GroupProcess::Spawn(spec);
    p.write.Reset();
    out = std::make_unique<PipeEnd>(std::move(p.read));
  }
};

TEST(ExitCodeOfTest, StatusesOfExitsAndSignals) {
  const struct {
    const char* script;
    int want;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", kKilledExitCode},
  };
  for (const auto& c : cases) {
    Sh sh(c.script);
    EXPECT_EQ(sh.proc->Wait(), c.want) << c.script;
  }
  EXPECT_EQ(kKilledExitCode, static_cast<int32_t>(0xE0000001u));
}

TEST(LookPathTest, SearchesOnlyExecutableFilesInNonEmptyFolders) {
  base::TempDir tmp("lookpath_test");
  std::string a = tmp.path() + "/a", b = tmp.path() + "/b";
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  std::ofstream(a + "/tool") << "#!/bin/sh\n";  // not executable
  std::ofstream(b + "/tool") << "#!/bin/sh\n";
  ASSERT_EQ(::chmod((b + "/tool").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((a + "/dir").c_str(), 0700), 0);

  EXPECT_EQ(LookPath("tool", "::" + a + ":" + b), b + "/tool");
  EXPECT_EQ(LookPath("./not/there", ""), "./not/there");
  for (const char* name : {"dir", "missing", ""}) {
    try {
      LookPath(name, a + ":" + b);
      ADD_FAILURE() << name;
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrProgramNotFound)) << e.what();
    }
  }
  // The current folder is never searched through an empty entry.
  try {
    LookPath("tool", "");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "\"tool\": executable file not found in the search path");
  }
}

TEST(SelfExecutableTest, IsThisTestProgram) {
  std::string self = SelfExecutable();
  EXPECT_TRUE(self.starts_with("/")) << self;
  EXPECT_TRUE(self.ends_with("/platform_test")) << self;
}

// Every case runs on both forms of a start: spawned, and forked as a group that ends with the
// host (the parameter), which must behave alike.
class GroupProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  SpawnSpec Spec(std::string path, std::vector<std::string> argv, std::string dir = "",
                 std::vector<std::string> env = {}, std::map<int, int> fds = {}) {
    SpawnSpec spec{std::move(path), std::move(argv), std::move(dir), std::move(env),
                   std::move(fds)};
    spec.end_with_host = GetParam();
    return spec;
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, GroupProcessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "EndingWithHost" : "Spawned";
                         });

// Whether some process is the guard of a group this process started.
bool GuardRuns() {
  const std::string guard = GuardCommandLine(HostIdentity(), "");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::CommandLine(std::stoi(name)) == guard) return true;
  }
  return false;
}

TEST_P(GroupProcessTest, StartFailuresNameThePathAndTheReason) {
  try {
    GroupProcess::Spawn(Spec("/no/such/program", {"x"}));
    ADD_FAILURE();
  } catch (const base::ErrnoError& e) {
    EXPECT_EQ(e.err(), ENOENT);
    EXPECT_EQ(e.text(), "start /no/such/program: No such file or directory");
  }
  try {
    GroupProcess::Spawn(Spec("/bin/sh", {"sh"}, "/no/such/folder"));
    ADD_FAILURE();
  } catch (const base::ErrnoError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
  // A failed start leaves no guard behind (one killed at once may show until it is reaped).
  EXPECT_TRUE(testing::Await([] { return !GuardRuns(); }));
}

TEST_P(GroupProcessTest, ChildHasExactlyTheListedDescriptorsAndEnvironment) {
  // A descriptor of the host that is not close-on-exec must still stay out of the child.
  Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  base::TempDir tmp("spawn_test");
  Sh sh("n=0; while [ $n -lt 256 ]; do [ -e /proc/$$/fd/$n ] && echo open $n; n=$((n+1)); done",
        GetParam());
  EXPECT_EQ(ReadAll(*sh.out), "open 0\nopen 1\nopen 2\n");
  EXPECT_EQ(sh.proc->Wait(), 0);

  // Entries in the order given; empty ones and ones holding NUL are left out.
  {
    Pipe p = MakePipe();
    std::vector<std::string> env = {"B=2", "", std::string("X=x\0y", 5), "A=1"};
    auto proc = GroupProcess::Spawn(Spec("/usr/bin/env", {"env"}, "", env, {{1, p.write.get()}}));
    p.write.Reset();
    PipeEnd end(std::move(p.read));
    EXPECT_EQ(ReadAll(end), "B=2\nA=1\n");
    EXPECT_EQ(proc->Wait(), 0);
  }

  Pipe p = MakePipe();
  SpawnSpec spec = Spec("/bin/pwd", {"pwd", "-P"}, tmp.path(), {}, {{1, p.write.get()}});
  auto proc = GroupProcess::Spawn(spec);
  p.write.Reset();
  PipeEnd end(std::move(p.read));
  EXPECT_EQ(ReadAll(end), std::string(std::filesystem::canonical(tmp.path())) + "\n");
  EXPECT_EQ(proc->Wait(), 0);
}

TEST_P(GroupProcessTest, PipesOfOneChildStayOutOfChildrenStartedMeanwhile) {
  // The first child's output pipe exists while the others start; if one of them inherited its
  // write end, the read below would wait for the sleepers instead of ending with the first.
  Pipe p = MakePipe();
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  std::vector<std::unique_ptr<GroupProcess>> sleepers;
  std::vector<std::thread> starters;
  std::mutex mu;
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&] {
      auto s = GroupProcess::Spawn(Spec("/bin/sleep", {"sleep", "30"}, "", {},
                                        {{0, null.get()}, {1, null.get()}, {2, null.get()}}));
      std::lock_guard lock(mu);
      sleepers.push_back(std::move(s));
    });
  }
  for (auto& t : starters) t.join();
  auto first =
      GroupProcess::Spawn(Spec("/bin/sh", {"sh", "-c", "echo done"}, "", {}, {{1, p.write.get()}}));
  p.write.Reset();
  PipeEnd end(std::move(p.read));
  EXPECT_EQ(ReadAll(end), "done\n");
  EXPECT_EQ(first->Wait(), 0);
  for (auto& s : sleepers) s->Close();
  for (auto& s : sleepers) EXPECT_EQ(s->Wait(), kKilledExitCode);
}

TEST_P(GroupProcessTest, ClosingEndsTheWholeGroupOnce) {
  Sh sh("sleep 100 & echo $!; wait", GetParam());
  std::string line;
  char c;
  while (sh.out->Read(&c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_FALSE(sh.proc->Closed());
  sh.proc->Close();
  EXPECT_TRUE(sh.proc->Closed());
  sh.proc->Close();  // nothing more
  EXPECT_EQ(sh.proc->Wait(), kKilledExitCode);
  EXPECT_TRUE(Gone(grandchild));
}

TEST_P(GroupProcessTest, WaitEndsWhatTheLeaderLeftInItsGroup) {
  // The grandchild keeps no pipe open, so nothing but the group kill ends it.
  Sh sh("sleep 100 >/dev/null 2>&1 & echo $!; exit 7", GetParam());
  pid_t grandchild = std::stoi(ReadAll(*sh.out));
  EXPECT_EQ(sh.proc->Wait(), 7);
  EXPECT_TRUE(sh.proc->Closed());
  EXPECT_TRUE(Gone(grandchild));
}

// Not for a group that ends with the host.
TEST(GroupProcessReapTest, ReapLeavesWhatTheLeaderStartedRunning) {
  Sh sh("sleep 100 >/dev/null 2>&1 & echo $!; exit 3");
  pid_t grandchild = std::stoi(ReadAll(*sh.out));
  const pid_t leader = sh.proc->pid();
  EXPECT_EQ(sh.proc->Reap(), 3);
  EXPECT_EQ(testing::ProcessState(leader), 0) << "the leader is reaped, no zombie is left";
  sh.proc->Close();  // does nothing now
  sh.proc.reset();   // neither does the end of the process object
  EXPECT_NE(testing::ProcessState(grandchild), 0) << "the grandchild still runs";
  EXPECT_NE(testing::ProcessState(grandchild), 'Z');
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(Gone(grandchild));
}

TEST(EnvironTest, IsThisProcesssEnvironment) {
  ASSERT_EQ(::setenv("QUAV_ENVIRON_TEST", "a=b c", 1), 0);
  std::vector<std::string> env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "QUAV_ENVIRON_TEST=a=b c"), env.end());
  ::unsetenv("QUAV_ENVIRON_TEST");
}

TEST_P(GroupProcessTest, DestroyingAProcessEndsIt) {
  pid_t pid;
  {
    Sh sh("exec sleep 100", GetParam());
    pid = sh.proc->pid();
  }
  EXPECT_TRUE(Gone(pid));
}

TEST(PipeEndTest, CloseWakesAWaitingReadAndWrite) {
  Pipe in = MakePipe();
  PipeEnd reader(std::move(in.read));
  std::promise<pid_t> reading;
  std::thread t([&] {
    reading.set_value(ThreadId());
    char buf[16];
    EXPECT_EQ(reader.Read(buf, sizeof buf), 0u);
  });
  // Close only once the read waits for input.
  EXPECT_TRUE(AwaitSleepingIn(reading.get_future().get(), kPollWait));
  reader.Close();
  t.join();
  char buf[1];
  EXPECT_EQ(reader.Read(buf, 1), 0u);

  // A write blocked on a full pipe whose reader never reads.
  Pipe out = MakePipe();
  PipeEnd writer(std::move(out.write));
  std::promise<pid_t> writing;
  std::thread w([&] {
    writing.set_value(ThreadId());
    size_t written = 0;
    try {
      writer.Write(std::string(1 << 20, 'x'), &written);
      ADD_FAILURE();
    } catch (const base::ErrnoError& e) {
      EXPECT_EQ(e.err(), EBADF);
      EXPECT_GT(written, 0u);
    }
  });
  // Close only once the write has filled the pipe and waits for room.
  EXPECT_TRUE(AwaitSleepingIn(writing.get_future().get(), kPollWait));
  writer.Close();
  w.join();
}

// A write that need not wait goes whole at once; one the pipe cannot take says how far it got,
// and one to a pipe whose reader is gone fails as a write does.
TEST(PipeEndTest, ATryWriteGoesAsFarAsThePipeTakes) {
  Pipe p = MakePipe();
  PipeEnd writer(std::move(p.write));
  size_t written = 0;
  EXPECT_TRUE(writer.TryWrite("abc", &written));
  EXPECT_EQ(written, 3u);
  const std::string big(4 << 20, 'x');
  EXPECT_FALSE(writer.TryWrite(big, &written));
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  p.read.Reset();
  try {
    writer.TryWrite("d", &written);
    ADD_FAILURE();
  } catch (const base::ErrnoError& e) {
    EXPECT_EQ(e.err(), EPIPE);
    EXPECT_EQ(written, 0u);
  }
}

// A read told that bytes wait takes them without a wait first, and waits as any read when none
// do; a pause lasts its time whatever waits to be read, and ends at once at Close.
TEST(PipeEndTest, AReadyReadAndAPause) {
  Pipe p = MakePipe();
  PipeEnd reader(std::move(p.read));
  char buf[16];
  ASSERT_EQ(::write(p.write.get(), "abc", 3), 3);
  EXPECT_TRUE(reader.Pause(base::kMillisecond));
  ASSERT_EQ(reader.Read(buf, sizeof buf, true), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");

  std::promise<pid_t> reading;
  std::thread t([&] {
    reading.set_value(ThreadId());
    char got[16];
    ASSERT_EQ(reader.Read(got, sizeof got, true), 1u);
    EXPECT_EQ(got[0], 'd');
  });
  EXPECT_TRUE(AwaitSleepingIn(reading.get_future().get(), kPollWait));
  ASSERT_EQ(::write(p.write.get(), "d", 1), 1);
  t.join();

  std::promise<pid_t> pausing;
  std::thread u([&] {
    pausing.set_value(ThreadId());
    EXPECT_FALSE(reader.Pause(3600 * base::kSecond));
  });
  EXPECT_TRUE(AwaitSleepingIn(pausing.get_future().get(), kPollWait));
  reader.Close();
  u.join();
  EXPECT_FALSE(reader.Pause(3600 * base::kSecond));
  EXPECT_EQ(reader.Read(buf, sizeof buf, true), 0u);

  // The end of input reads as 0 on a ready read too.
  Pipe q = MakePipe();
  PipeEnd ended(std::move(q.read));
  q.write.Reset();
  EXPECT_EQ(ended.Read(buf, sizeof buf, true), 0u);
}

TEST(PipeEndTest, WriteToAClosedReaderFailsWithoutASignal) {
  Pipe p = MakePipe();
  p.read.Reset();
  PipeEnd writer(std::move(p.write));
  size_t written = 7;
  try {
    writer.Write("line\n", &written);
    ADD_FAILURE();
  } catch (const base::ErrnoError& e) {
    EXPECT_EQ(e.err(), EPIPE);
    EXPECT_EQ(written, 0u);
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

inline constexpr base::Sentinel ErrNotDelivered{"test: not delivered"};
inline constexpr base::Sentinel ErrUncertain{"test: uncertain"};

TEST(WritingTokenTest, WritesGoOneAtATimeAndGivingUpSaysHowFarTheyGot) {
  WritingToken token(ErrNotDelivered, ErrUncertain);

  // A write's own failure comes back unchanged.
  try {
    token.Write({}, [] { throw base::Error("boom"); });
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "boom");
  }

  // A write that runs past its caller's deadline is uncertain and goes on holding the token. The
  // deadline is on a fake clock, passed only once the write runs and its caller waits for it (the
  // caller may first have waited for the token, which the failed write frees just after its end).
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, first_done = false;
  base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
  base::Signal writing;
  std::jthread advance([&] {
    EXPECT_TRUE(writing.Wait(base::Context().WithTimeout(20s)));
    clock.AwaitSleepers(1);
    clock.Advance(100ms);
  });
  try {
    token.Write(base::Context().On(clock).WithTimeout(100ms), [&] {
      writing.Notify();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      first_done = true;
    });
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrUncertain));
    EXPECT_TRUE(base::Is(e, ErrDeadlineExceeded));
    EXPECT_EQ(e.text(), "test: uncertain\ncontext deadline exceeded");
  }
  advance.join();

  // A second write whose caller gives up before the token is free was not delivered, and the
  // first write is untouched.
  bool second_ran = false;
  std::stop_source stop;
  const pid_t caller = ThreadId();
  std::thread canceller([&] {
    // Gives up only once the caller waits for the token.
    EXPECT_TRUE(AwaitSleepingIn(caller, {kFutexWait}));
    stop.request_stop();
  });
  try {
    token.Write(base::Context(stop.get_token()), [&] { second_ran = true; });
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrNotDelivered));
    EXPECT_TRUE(base::Is(e, ErrCanceled));
  }
  canceller.join();
  EXPECT_FALSE(second_ran);

  // The next patient write waits for the first to finish.
  std::thread releaser([&] {
    // Lets the first write finish only once the next one waits for the token.
    EXPECT_TRUE(AwaitSleepingIn(caller, {kFutexWait}));
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  bool saw_first_done = false;
  token.Write({}, [&] {
    std::lock_guard lock(mu);
    saw_first_done = first_done;
  });
  releaser.join();
  EXPECT_TRUE(saw_first_done);
}

// The part of a write that need not wait runs on its caller's thread, holding the token; only
// what it leaves goes on the token's task, and what it throws frees the token.
TEST(WritingTokenTest, WhatNeedNotWaitGoesFromTheCallersThread) {
  WritingToken token(ErrNotDelivered, ErrUncertain);
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id now_on;
  bool rest_ran = false;
  token.Write(
      {},
      [&] {
        now_on = std::this_thread::get_id();
        return true;
      },
      [&] { rest_ran = true; });
  EXPECT_EQ(now_on, caller);
  EXPECT_FALSE(rest_ran);

  std::vector<std::string> order;
  std::thread::id rest_on;
  token.Write(
      {},
      [&] {
        order.push_back("now");
        return false;
      },
      [&] {
        order.push_back("rest");
        rest_on = std::this_thread::get_id();
      });
  EXPECT_EQ(order, (std::vector<std::string>{"now", "rest"}));
  EXPECT_NE(rest_on, caller);

  try {
    token.Write(
        {}, []() -> bool { throw base::Error("no room"); }, [] {});
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.text(), "no room");
  }
  bool next = false;
  token.Write(
      {},
      [&] {
        next = true;
        return true;
      },
      [] {});
  EXPECT_TRUE(next);
}

// The test's host program (testdata/group_host.cc), running `command` as a group that ends with
// it; it stays until its input ends or it is killed.
struct GroupHost {
  std::unique_ptr<GroupProcess> proc;
  Fd input;  // held open: the host leaves when it closes
  pid_t leader = 0;

  GroupHost(const std::string& ledger, const std::string& mark,
            const std::vector<std::string>& command) {
    Pipe in = MakePipe();
    Pipe out = MakePipe();
    std::vector<std::string> argv = {GROUP_HOST, ledger, mark};
    argv.insert(argv.end(), command.begin(), command.end());
    proc = GroupProcess::Spawn(
        SpawnSpec{GROUP_HOST, argv, "", Environ(), {{0, in.read.get()}, {1, out.write.get()}}});
    in.read.Reset();
    out.write.Reset();
    input = std::move(in.write);
    PipeEnd said(std::move(out.read));
    std::string line;
    char c;
    while (said.Read(&c, 1) == 1 && c != '\n') line += c;
    leader = line.empty() ? 0 : std::stoi(line);
  }

  std::string Identity() const {
    return fmt::format("{}.{}", proc->pid(), StartTime(proc->pid()).value_or(0));
  }
};

// The member of the group that is the guard of the host of that identity; 0 when none is.
pid_t GuardOf(pid_t group, const std::string& host, const std::string& mark) {
  for (pid_t pid : testing::GroupMembers(group)) {
    if (testing::CommandLine(pid) == GuardCommandLine(host, mark)) return pid;
  }
  return 0;
}

// The leader starts a child that keeps to itself (no pipe of the leader's), so that only a kill
// of the whole group reaches it.
const std::vector<std::string> kLeaderAndChild = {"/bin/sh", "-c", "sleep 600 & exec sleep 600"};

TEST(GroupEndingWithHostTest, EverythingInItEndsWithinASecondOfTheHostsKill) {
  // Besides, a child leaves for a session of its own, as a harness may run its tools.
  GroupHost host("-", "QUAV_TEST_MARK=e5f6",
                 {"/bin/sh", "-c", "setsid sleep 601 & sleep 600 & exec sleep 600"});
  ASSERT_GT(host.leader, 0);
  // The leader, its child and the guard.
  ASSERT_TRUE(testing::Await([&] { return testing::GroupMembers(host.leader).size() == 3; }));
  EXPECT_NE(GuardOf(host.leader, host.Identity(), "QUAV_TEST_MARK=e5f6"), 0);
  std::vector<pid_t> away = testing::AwaitDescendants(host.proc->pid(), "sleep", 3);
  ASSERT_EQ(away.size(), 3u);
  std::erase_if(away,
                [&](pid_t p) { return ReadProcStat(p) && ReadProcStat(p)->group == host.leader; });
  ASSERT_EQ(away.size(), 1u) << "one left the group";
  // The host started the group from a thread that is gone for good by now: the leader's death
  // signal follows the host, not that thread.
  EXPECT_NE(testing::ProcessState(host.leader), 0);
  EXPECT_NE(testing::ProcessState(host.leader), 'Z');

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(host.proc->pid(), SIGKILL), 0);
  ASSERT_TRUE(testing::GroupGone(host.leader)) << "the group outlived its host";
  ASSERT_TRUE(Gone(away[0])) << "what left the group outlived its host";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  EXPECT_EQ(host.proc->Wait(), kKilledExitCode);
}

TEST(GroupEndingWithHostTest, WithoutItsGuardTheLeaderStillEndsAndTheNextHostEndsTheRest) {
  base::TempDir tmp("group_host_test");
  const std::string ledgers = tmp.path() + "/groups";
  GroupHost host(ledgers, "QUAV_TEST_MARK=a1b2c3", kLeaderAndChild);
  ASSERT_GT(host.leader, 0);
  // The leader and its child both sleep in `sleep`, beside the guard: a count of members alone
  // can be met while the shell has not yet started its child.
  ASSERT_TRUE(testing::Await([&] {
    std::vector<pid_t> members = testing::GroupMembers(host.leader);
    return members.size() == 3 && std::count_if(members.begin(), members.end(), [](pid_t p) {
                                    return testing::Comm(p) == "sleep";
                                  }) == 2;
  }));
  // The record is written before the start is reported.
  std::optional<Ledger> recorded =
      ParseLedger(base::ReadFile(ledgers + "/" + host.Identity(), kMaxLedger));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->groups.size(), 1u);
  EXPECT_EQ(recorded->groups[0].group, host.leader);
  EXPECT_EQ(recorded->groups[0].start, StartTime(host.leader));
  EXPECT_EQ(recorded->groups[0].mark, "QUAV_TEST_MARK=a1b2c3");

  const pid_t guard = GuardOf(host.leader, host.Identity(), "QUAV_TEST_MARK=a1b2c3");
  ASSERT_NE(guard, 0);
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  ASSERT_TRUE(Gone(guard));
  ASSERT_EQ(::kill(host.proc->pid(), SIGKILL), 0);
  EXPECT_EQ(host.proc->Wait(), kKilledExitCode);
  EXPECT_TRUE(Gone(host.leader)) << "the death signal ends the leader";
  std::vector<pid_t> left = testing::GroupMembers(host.leader);
  ASSERT_EQ(left.size(), 1u) << "with the guard gone, the leader's child runs on";

  std::vector<Swept> swept = SweepGroups(ledgers);
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].group, host.leader);
  EXPECT_EQ(swept[0].end, Swept::End::kEnded) << "the child carries the group's mark";
  EXPECT_TRUE(testing::GroupGone(host.leader));
  EXPECT_FALSE(std::filesystem::exists(ledgers + "/" + host.Identity()));
}

TEST(GroupEndingWithHostTest, AHostThatEndsItsGroupsLeavesNoRecord) {
  base::TempDir tmp("group_host_test");
  const std::string ledgers = tmp.path() + "/groups";
  GroupHost host(ledgers, "-", kLeaderAndChild);
  ASSERT_GT(host.leader, 0);
  EXPECT_TRUE(std::filesystem::exists(ledgers + "/" + host.Identity()));
  const std::string identity = host.Identity();
  host.input.Reset();  // the host leaves, ending its group as it goes
  EXPECT_EQ(host.proc->Wait(), 0);
  EXPECT_TRUE(testing::GroupGone(host.leader));
  EXPECT_FALSE(std::filesystem::exists(ledgers + "/" + identity));
}

}  // namespace
}  // namespace quav::platform
