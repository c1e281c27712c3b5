#include "app/module/terminal/pty/shells.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "app/internal/platform/proc_testutil.h"
#include "base/clock.h"
#include "base/error_testing.h"
#include "base/temp_dir.h"

namespace quav::terminal::pty {
namespace {

using namespace std::chrono_literals;
using service::End;

base::Context Within(std::chrono::seconds s) { return base::Context().WithTimeout(s); }

class ShellsTest : public ::testing::Test {
 protected:
  base::TempDir tmp_{"shells_test"};

  static Options Opts(std::string shell) {
    Options o;
    o.Shell = std::move(shell);
    o.StopGrace = 300ms;
    return o;
  }

  // A script that ignores Ctrl-C and never ends by itself.
  std::string Stubborn() {
    std::string path = tmp_.path() + "/stubborn";
    std::ofstream(path) << "#!/bin/sh\ntrap '' INT\necho ready\nwhile :; do sleep 1; done\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // The output from 0 until it holds want, or what there was after a generous wait.
  static std::string OutputUntil(Shells& s, std::string_view id, std::string_view want) {
    std::string got;
    int64_t from = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      service::Chunk c = s.Output({}, id, from, 0, 500ms);
      got += c.Data;
      from = c.Next;
      if (c.Ended) break;
    }
    return got;
  }

  static End EndOf(Shells& s, std::string_view id) {
    auto q = s.Ended({}, id);
    auto end = q->Pop(Within(20s));
    EXPECT_TRUE(end.has_value());
    return end.value_or(End{});
  }
};

TEST_F(ShellsTest, ShellRunsTypedCommands) {
  Shells s(Opts("/bin/sh"));
  s.Start({}, "tm_1", tmp_.path(), 0, 0);
  s.Input({}, "tm_1", "echo hi-$((1+2)); pwd\n");
  std::string out = OutputUntil(s, "tm_1", "hi-3");
  EXPECT_NE(out.find("hi-3"), std::string::npos) << out;
  EXPECT_NE(OutputUntil(s, "tm_1", tmp_.path()).find(tmp_.path()), std::string::npos);
  // The first size is the default 80 by 24.
  service::Chunk c = s.OutputGeometry({}, "tm_1", 0, 0, 0ms, 0);
  ASSERT_FALSE(c.Geometry.empty());
  EXPECT_EQ(c.Geometry[0], (service::Geometry{0, 80, 24}));
  s.Input({}, "tm_1", "exit 4\n");
  EXPECT_EQ(EndOf(s, "tm_1"), (End{true, 4, ""}));
  // The window still answers once the shell has ended, and reads that reach its end say so.
  c = s.Output({}, "tm_1", 0, 0, 0ms);
  EXPECT_TRUE(c.Ended);
  EXPECT_NE(c.Data.find("hi-3"), std::string::npos);
  EXPECT_TRUE(base::Is(
      [&] {
        try {
          s.Input({}, "tm_1", "x");
        } catch (...) {
          return std::current_exception();
        }
        return std::exception_ptr();
      }(),
      service::ErrShellNotRunning));
}

TEST_F(ShellsTest, CtrlCInterruptsTheSleepingCommandAndTheShellGoesOn) {
  Shells s(Opts("/bin/sh"));
  s.Start({}, "tm_1", "/", 80, 24);
  s.Input({}, "tm_1", "sleep 100\n");
  // Typed once the command runs: a Ctrl-C before that would drop the typed line unread, and
  // nothing would be interrupted.
  ASSERT_FALSE(platform::testing::AwaitDescendants(::getpid(), "sleep", 1).empty());
  s.Input({}, "tm_1", "\x03");
  s.Input({}, "tm_1", "echo after-$((2+2))\n");
  std::string out = OutputUntil(s, "tm_1", "after-4");
  // Without the interrupt the answer would come 100 s later, long after the read gives up.
  EXPECT_NE(out.find("after-4"), std::string::npos) << out;
}

// The grace is measured on the shells' clock, here a fake one: only Advance ends it.
TEST_F(ShellsTest, AShellThatIgnoresCtrlCIsEndedAfterTheGrace) {
  base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
  Options o = Opts(Stubborn());
  o.Clock = &clock;
  Shells s(o);
  s.Start({}, "tm_1", "/", 80, 24);
  OutputUntil(s, "tm_1", "ready");
  auto ended = s.Ended({}, "tm_1");
  s.Stop({}, "tm_1");
  s.Stop({}, "tm_1");
  clock.AwaitSleepers(1);  // the grace has begun
  clock.Advance(299ms);
  EXPECT_FALSE(ended->TryPop().has_value());  // still within its grace
  clock.Advance(1ms);
  EXPECT_EQ(EndOf(s, "tm_1"), (End{true, -536870911, ""}));
  s.Forget("tm_1");
  EXPECT_TRUE(base::Throws([&] { s.Output({}, "tm_1", 0, 0, 0ms); }, service::ErrUnknownShell));
}

TEST_F(ShellsTest, ShutdownStopsEveryShellAndRefusesNewOnes) {
  Shells s(Opts(Stubborn()));
  s.Start({}, "tm_1", "/", 80, 24);
  s.Start({}, "tm_2", "/", 80, 24);
  OutputUntil(s, "tm_1", "ready");
  s.Shutdown(Within(20s));
  EXPECT_TRUE(EndOf(s, "tm_1").Exited);
  EXPECT_TRUE(EndOf(s, "tm_2").Exited);
  try {
    s.Start({}, "tm_3", "/", 80, 24);
    ADD_FAILURE() << "started after shutdown";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, service::ErrHostLeaving));
  }
}

TEST_F(ShellsTest, AProgramThatDoesNotExistEndsAtOnce) {
  Shells s(Opts("/no/such/shell"));
  s.Start({}, "tm_1", "/", 80, 24);
  End end = EndOf(s, "tm_1");
  EXPECT_FALSE(end.Exited);
  EXPECT_EQ(end.ExitCode, 0);
  EXPECT_EQ(end.Error.rfind("could not start /no/such/shell: start /no/such/shell: ", 0), 0u)
      << end.Error;
  service::Chunk c = s.Output({}, "tm_1", 0, 0, 0ms);
  EXPECT_TRUE(c.Ended);
  EXPECT_TRUE(c.Data.empty());
  EXPECT_TRUE(base::Throws([&] { s.Input({}, "tm_1", "x"); }, service::ErrShellNotRunning));
  EXPECT_TRUE(base::Throws([&] { s.Resize({}, "tm_1", 10, 10); }, service::ErrShellNotRunning));
  s.Stop({}, "tm_1");  // nothing to do
  s.Forget("tm_1");
  EXPECT_TRUE(base::Throws([&] { s.Ended({}, "tm_1"); }, service::ErrUnknownShell));
}

TEST_F(ShellsTest, StartRefusals) {
  {
    Shells s(Opts(""));
    try {
      s.Start({}, "tm_1", "/", 80, 24);
      ADD_FAILURE();
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, service::ErrNoShells));
    }
    EXPECT_TRUE(base::Throws([&] { s.Output({}, "tm_1", 0, 0, 0ms); }, service::ErrUnknownShell));
  }
  Shells s(Opts("/bin/sh"));
  s.Start({}, "tm_1", "/", 80, 24);
  try {
    s.Start({}, "tm_1", "/", 80, 24);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "terminal: shell tm_1 already started");
  }
  s.Forget("tm_1");  // running: kept
  s.Input({}, "tm_1", "exit 0\n");
  EXPECT_TRUE(EndOf(s, "tm_1").Exited);
}

TEST_F(ShellsTest, ResizeRecordsClampedSizesAfterTheOutputBeforeIt) {
  Shells s(Opts("/bin/sh"));
  s.Start({}, "tm_1", "/", 80, 24);
  s.Input({}, "tm_1", "echo before\n");
  OutputUntil(s, "tm_1", "before\r");
  s.Resize({}, "tm_1", 0, 0);
  s.Resize({}, "tm_1", 40000, 50);
  service::Chunk c = s.OutputGeometry({}, "tm_1", 0, 0, 0ms, 0);
  ASSERT_EQ(c.Geometry.size(), 3u);
  EXPECT_EQ(c.Geometry[1].Cols, 1);
  EXPECT_EQ(c.Geometry[1].Rows, 1);
  EXPECT_EQ(c.Geometry[2].Cols, 32767);
  EXPECT_EQ(c.Geometry[2].Rows, 50);
  EXPECT_GE(c.Geometry[1].Offset, static_cast<int64_t>(c.Data.find("before\r")));
  EXPECT_FALSE(c.GeometryDropped);
  s.Input({}, "tm_1", "stty size\n");
  EXPECT_NE(OutputUntil(s, "tm_1", "50 32767").find("50 32767"), std::string::npos);
}

TEST_F(ShellsTest, EndedWithAScopeThatEndsFirstClosesEmpty) {
  Shells s(Opts("/bin/sh"));
  s.Start({}, "tm_1", "/", 80, 24);
  std::stop_source stop;
  auto q = s.Ended(base::Context(stop.get_token()), "tm_1");
  stop.request_stop();
  EXPECT_FALSE(q->Pop(Within(20s)).has_value());
  EXPECT_TRUE(q->Closed());
}

TEST_F(ShellsTest, EnvironmentKeepsOneTermAndDropsTheProgramsOwnVariables) {
  ::setenv("TERM", "dumb", 1);
  ::setenv("QUAV_HOST_GRACE", "1s", 1);
  ::setenv("QEL_OLD", "1", 1);
  Shells s(Opts("/bin/sh"));
  std::vector<std::string> env = s.Environ("tm_9");
  int terms = 0;
  for (const auto& e : env) {
    if (e.rfind("TERM=", 0) == 0) {
      ++terms;
      EXPECT_EQ(e, "TERM=xterm-256color");
    }
    EXPECT_NE(e.rfind("QUAV_HOST_GRACE=", 0), 0u);
    EXPECT_NE(e.rfind("QEL_OLD=", 0), 0u);
  }
  EXPECT_EQ(terms, 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "QUAV_RUNTIME=tm_9"), env.end());
  ::setenv("TERM", "screen", 1);
  env = s.Environ("tm_9");
  EXPECT_NE(std::find(env.begin(), env.end(), "TERM=screen"), env.end());
  ::unsetenv("QUAV_HOST_GRACE");
  ::unsetenv("QEL_OLD");
}

}  // namespace
}  // namespace quav::terminal::pty
