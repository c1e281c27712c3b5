#include "app/internal/platform/pty.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/platform/proc_testutil.h"
#include "base/error_testing.h"

namespace quav::platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<PtyProcess> Sh(const std::string& script, int cols = 80, int rows = 24) {
  PtySpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.cols = cols;
  spec.rows = rows;
  return PtyProcess::Start(spec);
}

// Reads until the output holds want, the end, or a generous deadline.
std::string ReadUntil(PtyProcess& p, const std::string& want) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!p.WaitReadable()) break;
    ssize_t n = p.ReadNow(buf, sizeof buf);
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(PtyProcess, ProgramSeesATerminalOfTheGivenSize) {
  auto p = Sh("test -t 0 && test -t 1 && stty size; echo done", 100, 30);
  std::string out = ReadUntil(*p, "done");
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_EQ(p->Wait(), 0);
}

TEST(PtyProcess, TypedInputReachesTheProgramAndResizeIsSeen) {
  auto p = Sh("read line; echo got:$line; read again; stty size; exit 7");
  size_t written = 0;
  p->Write("hello\n", &written);
  EXPECT_EQ(written, 6u);
  EXPECT_NE(ReadUntil(*p, "got:hello").find("got:hello"), std::string::npos);
  p->Resize(120, 40);
  p->Write("x\n", &written);
  EXPECT_NE(ReadUntil(*p, "40 120").find("40 120"), std::string::npos);
  EXPECT_EQ(p->Wait(), 7);
}

TEST(PtyProcess, CtrlCInterruptsTheForegroundProgram) {
  // The program is the session's leader and its terminal's foreground group, so 0x03 typed on
  // the near end is delivered as SIGINT.
  auto p = Sh("echo ready; exec sleep 100");
  ReadUntil(*p, "ready");
  // Typed only once the program runs: a Ctrl-C before the exec would end sh alike.
  ASSERT_TRUE(testing::Await([&] { return testing::Comm(p->pid()) == "sleep"; }));
  size_t written = 0;
  p->Write("\x03", &written);
  EXPECT_EQ(p->Wait(), 128 + SIGINT);
}

TEST(PtyProcess, KillEndsTheWholeGroup) {
  auto p = Sh("trap '' INT; sleep 100 & sleep 100; echo never");
  std::vector<pid_t> sleepers = testing::AwaitDescendants(p->pid(), "sleep", 2);
  ASSERT_EQ(sleepers.size(), 2u) << "the shell's two programs did not start";
  p->Kill();
  EXPECT_EQ(p->Wait(), kKilledExitCode);
  for (pid_t s : sleepers) EXPECT_TRUE(testing::Gone(s)) << s;
}

TEST(PtyProcess, AfterCloseTerminalEveryUseFails) {
  auto p = Sh("read x");
  p->CloseTerminal();
  size_t written = 0;
  try {
    p->Write("a", &written);
    ADD_FAILURE() << "write after close";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, ErrPtyClosed));
  }
  EXPECT_TRUE(base::Throws([&] { p->Resize(10, 10); }, ErrPtyClosed));
  EXPECT_FALSE(p->WaitReadable());
  char c;
  EXPECT_EQ(p->ReadNow(&c, 1), -1);
  p->Kill();
  p->Wait();
}

// A write waiting for room on a terminal whose program never reads is cut short by
// CloseTerminal: the terminal's own failure, with what went through before it counted.
TEST(PtyProcess, CloseTerminalCutsAWriteWaitingForRoom) {
  auto p = Sh("stty raw -echo; echo ready; exec sleep 100");
  ASSERT_NE(ReadUntil(*p, "ready").find("ready"), std::string::npos);
  std::promise<pid_t> writing;
  std::thread w([&] {
    writing.set_value(testing::ThreadId());
    size_t written = 0;
    try {
      p->Write(std::string(1 << 20, 'x'), &written);
      ADD_FAILURE() << "the whole write went through";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, ErrPtyClosed)) << e.what();
      EXPECT_GT(written, 0u);
    }
  });
  // Close only once the write has filled the terminal and waits for room.
  EXPECT_TRUE(testing::AwaitSleepingIn(writing.get_future().get(), testing::kPollWait));
  p->CloseTerminal();
  w.join();
  p->Kill();
  p->Wait();
}

TEST(PtyProcess, StartOfAMissingProgramFails) {
  PtySpec spec;
  spec.path = "/no/such/program";
  spec.argv = {"x"};
  EXPECT_TRUE(base::ThrowsErrno([&] { PtyProcess::Start(spec); }, ENOENT));
}

}  // namespace
}  // namespace quav::platform
