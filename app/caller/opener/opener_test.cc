/*
 * Tests which command an opener runs and how the started program lives on afterwards. The choice
 * of command is checked without starting a process. The OpenTest cases place a fake xdg-open at
 * the front of PATH, let it report its pid through a file in the work folder, and then look at the
 * process table. Together they pin down two endings: the program ends while the opener lives and
 * is reaped, or the opener goes first and the program runs on.
 */
#include "app/caller/opener/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/internal/platform/proc_testutil.h"
#include "app/port/desktop.h"
#include "base/context.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::opener {
namespace {

using Argv = std::vector<std::string>;
using platform::testing::Await;
using platform::testing::ProcessState;

// The target is added only to a platform default. A command given by the caller runs as it stands,
// so the last case does not gain a second path. The blank in the path shows that it stays one
// argument.
TEST(OpenerTest, TheCommandOrThePlatformsDefault) {
  struct Case {
    std::string goos;
    Argv command;
    Argv want;
  } cases[] = {
      {"linux", {}, {"xdg-open", "/a b/c.md"}},
      {"freebsd", {}, {"xdg-open", "/a b/c.md"}},
      {"darwin", {}, {"open", "/a b/c.md"}},
      {"windows", {}, {"rundll32", "url.dll,FileProtocolHandler", "/a b/c.md"}},
      {"linux", {"code", "--goto", "/a b/c.md:3"}, {"code", "--goto", "/a b/c.md:3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Opener(c.goos).Command(c.command, "/a b/c.md"), c.want) << c.goos;
  }
  EXPECT_EQ(Opener().Command({}, "x").front(), "xdg-open");
}

// Real programs: scripts in a folder put first on the search path.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* was = ::getenv("PATH");
    path_was_ = was != nullptr ? was : "";
    base::MakeDirs(bin_);
    base::MakeDirs(work_);
    ::setenv("PATH", (bin_ + ":" + path_was_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", path_was_.c_str(), 1); }

  // Waits until the file exists, then gives what it holds.
  std::string Awaited(const std::string& path) {
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // timeout the empty string is returned, so the caller's own checks fail instead of ReadFile
    // throwing.
    EXPECT_TRUE(Await([&] { return std::filesystem::exists(path); })) << path;
    return std::filesystem::exists(path) ? base::ReadFile(path) : "";
  }

  base::TempDir dir_{"opener_test"};
  const std::string bin_ = dir_.path() + "/bin";
  const std::string work_ = dir_.path() + "/work";
  std::string path_was_;
};

// An empty list would mean the platform default, so the cases for a missing program pass a list
// whose first element is empty. The touch command would leave the marker if one of the refused
// calls ran it.
TEST_F(OpenTest, AnEmptyProgramOrAnEndedContextStartsNothing) {
  const std::string marker = work_ + "/started";
  const Argv touch = {"/bin/sh", "-c", "touch " + marker};
  Opener open;
  EXPECT_TRUE(base::Throws(
      [&] {
        open.Open(base::Context(), {"", "/x"}, "/x", work_);
      },
      port::ErrNoProgram));
  EXPECT_EQ(base::FailureText([&] { open.Open(base::Context(), {""}, "/x", work_); }),
            "no program to open it with");
  EXPECT_TRUE(base::Throws(
      [&] {
        Opener("linux").Open(base::Context(), {"", "x"}, "x", "");
      },
      port::ErrNoProgram));

  base::CancelScope ended{base::Context()};
  ended.Cancel();
  EXPECT_TRUE(
      base::Throws([&] { open.Open(ended.context(), touch, "/x", work_); }, base::ErrCanceled));
  EXPECT_TRUE(base::ThrowsText(
      [&] {
        open.Open(base::Context(), {"no-such-opener", "/x"}, "/x", work_);
      },
      "executable file not found"));
  // /bin/sh itself is found, so this failure comes from the spawn with its missing folder; Open
  // adds only the "open: " in front.
  EXPECT_TRUE(base::ThrowsText(
      [&] { open.Open(base::Context(), touch, "/x", dir_.path() + "/no/such/folder"); },
      "open: start /bin/sh"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(OpenTest, StartsInTheFolderWithoutWaitingAndLeavesNoZombie) {
  // The program reports where it runs and its pid, starts something of its own and ends; what
  // it started outlives it, as a viewer outlives the command that opened it.
  base::WriteFileAtomic(bin_ + "/xdg-open",
                        "#!/bin/sh\n"
                        "sleep 1000 >/dev/null 2>&1 &\n"
                        "printf '%s\\n%s\\n%s\\n%s\\n' \"$(pwd -P)\" $$ $! \"$1\" > report.tmp\n"
                        "mv report.tmp report\n",
                        0755);
  Opener open;  // reaps what it opened while it lives
  open.Open(base::Context(), {}, "/notes/today.md", work_);
  const std::string report = Awaited(work_ + "/report");
  std::vector<std::string> lines;
  // Takes one line a turn. It relies on the report ending in a line break, as npos + 1 would wrap
  // round to 0 and start over.
  for (size_t at = 0; at < report.size();) {
    size_t nl = report.find('\n', at);
    lines.push_back(report.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << report;
  // The script prints its physical folder, so the expected path has its symbolic links resolved
  // too.
  EXPECT_EQ(lines[0], std::filesystem::canonical(work_).string());
  EXPECT_EQ(lines[3], "/notes/today.md");
  const pid_t opened = std::stoi(lines[1]);
  const pid_t viewer = std::stoi(lines[2]);
  // Reaping happens in a task of the opener, some time after the script ends, hence the wait. 0
  // means the process entry is gone; an unreaped one would show as Z.
  EXPECT_TRUE(Await([&] { return ProcessState(opened) == 0; })) << "reaped, not left a zombie";
  EXPECT_NE(ProcessState(viewer), 0) << "what it started keeps running";
  EXPECT_NE(ProcessState(viewer), 'Z');
  ::kill(viewer, SIGKILL);
  EXPECT_TRUE(platform::testing::Gone(viewer));
}

TEST_F(OpenTest, AnOpenerThatGoesLeavesAProgramStillRunningToRunOn) {
  // A program that keeps running as long as the person uses what it shows.
  base::WriteFileAtomic(bin_ + "/xdg-open",
                        "#!/bin/sh\n"
                        "echo $$ > pid.tmp\n"
                        "mv pid.tmp pid\n"
                        "exec sleep 1000\n",
                        0755);
  {
    Opener open;
    open.Open(base::Context(), {}, "/notes/today.md", work_);
    // The opener may go only once the program surely runs. exec keeps the pid, so the number in
    // the file is that of the sleep.
    ASSERT_FALSE(Awaited(work_ + "/pid").empty());
  }  // returns without waiting for the program
  const pid_t running = std::stoi(base::ReadFile(work_ + "/pid"));
  EXPECT_NE(ProcessState(running), 0) << "neither killed nor reaped";
  EXPECT_NE(ProcessState(running), 'Z');
  ::kill(running, SIGKILL);
  // Let go: its end is this process's to collect now.
  EXPECT_TRUE(Await([&] { return ProcessState(running) == 'Z'; }));
  // The call gives back the pid only if nothing else has collected the child. The state Z seen
  // before means that it does not block.
  EXPECT_EQ(::waitpid(running, nullptr, 0), running);
}

}  // namespace
}  // namespace quav::opener
