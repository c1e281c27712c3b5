#include "app/module/session/service/harnesses/version.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/internal/platform/proc_testutil.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/number.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace quav::session::harnesses {
namespace {

using platform::testing::Await;
using platform::testing::Gone;

TEST(VersionTest, NewerComparesTheFirstTwoNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"2.2.0", "2.1", true},  {"2.1.40", "2.1", false},  {"3.0", "2.9.9", true},
      {"2.1", "2.1.9", false}, {"2.10", "2.9", true},     {"1.9", "2.0", false},
      {"2", "1.0", false},     {"2.0", "1", false},       {"2.x", "1.0", false},
      {"", "1.0", false},      {"2.1.x", "2.0", true},    {"2.1.4.7", "2.0", true},
      {"v2.1", "1.0", false},  {"2.1.3", "2.1.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " newer than " << c.b;
  }
}

TEST(VersionTest, OlderComparesEveryPart) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  const Case cases[] = {
      {"2.1.250", "2.1.299", true}, {"2.1.300", "2.1.299", false}, {"2.1.299", "2.1.299", false},
      {"2.1", "2.1.1", true},       {"2.1.0", "2.1", false},       {"2.1", "2.1.0.0", false},
      {"1.10", "1.9", false},       {"1.9", "1.10", true},         {"", "1.0", false},
      {"1.0", "", false},           {"1.x", "2.0", false},         {"1..2", "2.0", false},
      {"3", "3.0.1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Older(c.a, c.b), c.older) << c.a << " older than " << c.b;
  }
}

TEST(VersionTest, VersionInFindsTheFirstDottedNumber) {
  struct Case {
    const char* text;
    const char* version;
  };
  const Case cases[] = {
      {"2.1.40 (Claude Code)\n", "2.1.40"},
      {"codex-cli 0.46.0", "0.46.0"},
      {"tool v12.3", "12.3"},
      {"1.2.3.4", "1.2.3"},
      {"build 7 of 1.x, release 4.5.", "4.5"},
      {"a1. 22.", ""},
      {"version 3.", ""},
      {"no version here", ""},
      {"", ""},
      {"10.20.", "10.20"},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionIn(c.text), c.version) << c.text;
}

// Fake programs written as shell scripts in a temporary folder.
class ProbeTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.path() + "/" + name;
    base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }
  std::string PathIn(const std::string& name) { return dir_.path() + "/" + name; }

  // Waits until the file holds a whole line and answers the number on it.
  pid_t PidIn(const std::string& path) {
    std::string text;
    EXPECT_TRUE(Await([&] {
      try {
        text = base::ReadFile(path);
      } catch (const std::exception&) {
        return false;
      }
      return !text.empty() && text.back() == '\n';
    }));
    text.pop_back();
    return base::ParseDecimal<pid_t>(text).value_or(0);
  }

  // Runs the probe on a task of its own. Once the program has written its pid file, moves the
  // clock past the probe's waits: only the first when `once`, else each until it has answered.
  std::string ProbeOnClock(const std::string& path, const std::string& name,
                           const std::string& pids, pid_t* pid, bool once) {
    std::string out;
    std::atomic<bool> done{false};
    std::jthread probe([&] {
      out = ProbeOutput(path, name, {}, base::kSecond, clock_);
      done = true;
    });
    *pid = PidIn(pids);
    if (once) {
      clock_.AwaitSleepers(1);
      clock_.Advance(base::kSecond);
    } else {
      EXPECT_TRUE(Await([&] {
        if (!done && clock_.Sleepers() > 0) clock_.Advance(base::kSecond);
        return done.load();
      }));
    }
    probe.join();
    return out;
  }

  base::TempDir dir_{"probe"};
  base::FakeTime clock_{base::Time{}};
};

TEST_F(ProbeTest, ReadsStandardOutputOnly) {
  std::string tool = Script("tool", R"(echo "to error 9.9.9" >&2
read line && echo "read: $line"
echo "args: $*"
echo "tool 1.2.3"
)");
  std::string out =
      ProbeOutput(tool, "tool", {"--version", "x y"}, base::kSecond * 5, base::RealTime());
  // Standard input is at its end at once and standard error is not read.
  EXPECT_EQ(out, "args: --version x y\ntool 1.2.3\n");
}

TEST_F(ProbeTest, ProgramThatCannotStartGivesNothing) {
  std::string notexec = PathIn("plain");
  base::WriteFileAtomic(notexec, "echo 1.0\n", 0644);
  EXPECT_EQ(ProbeOutput(notexec, "plain", {}, base::kSecond, base::RealTime()), "");
  EXPECT_EQ(ProbeOutput(PathIn("missing"), "missing", {}, base::kSecond, base::RealTime()), "");
}

TEST_F(ProbeTest, OutputIsBoundedAndDrainedToTheEnd) {
  // Far more than the bound, then a version: the program is not held up on a full pipe, and
  // what is past the bound is not kept.
  std::string tool = Script("chatty", R"(i=0
while [ $i -lt 2000 ]; do
  echo "..................................................................................."
  i=$((i+1))
done
echo "tool 5.6.7"
)");
  std::string out = ProbeOutput(tool, "chatty", {}, base::kMinute, base::RealTime());
  EXPECT_EQ(out.size(), kProbeOutputMax);
  EXPECT_EQ(VersionIn(out), "");
}

TEST_F(ProbeTest, HangingProgramIsKilledWithItsGroupAtTheLimit) {
  std::string pids = PathIn("pids");
  std::string tool = Script("hang", "echo 'hang 3.4.5'\nsleep 600 &\necho $! > " + pids +
                                        ".tmp && mv " + pids + ".tmp " + pids + "\nwait\n");
  pid_t child = 0;
  // The program never exits, so the probe's first wait is for its exit; once the group is
  // killed its output ends without the clock moving again.
  std::string out = ProbeOnClock(tool, "hang", pids, &child, true);
  ASSERT_GT(child, 0);
  // What it wrote before it was killed still counts.
  EXPECT_EQ(out, "hang 3.4.5\n");
  EXPECT_TRUE(Gone(child));
}

TEST_F(ProbeTest, OutputHeldOpenOutsideTheGroupIsReadOnlyForTheLimit) {
  std::string pids = PathIn("pids");
  // The leader exits once a descendant in a session of its own holds its output open. The
  // filler is more than a pipe holds, so the line before it has been read by the time the
  // descendant starts.
  std::string tool = Script("escape",
                            "echo 'escape 8.1'\nhead -c 70000 /dev/zero\n"
                            "setsid sh -c 'echo $$ > " +
                                pids + ".tmp && mv " + pids + ".tmp " + pids +
                                " && exec sleep 600' &\n"
                                "while [ ! -s " +
                                pids + " ]; do sleep 0.01; done\n");
  pid_t stray = 0;
  std::string out = ProbeOnClock(tool, "escape", pids, &stray, false);
  ASSERT_GT(stray, 0);
  EXPECT_EQ(out.substr(0, 11), "escape 8.1\n");
  EXPECT_LE(out.size(), kProbeOutputMax);
  ::kill(stray, SIGKILL);
}

}  // namespace
}  // namespace quav::session::harnesses
