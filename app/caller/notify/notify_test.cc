/*
 * Tests a notifier from two sides: the argument list New picks for a command and a platform, and
 * what Notify does with a real program. The plain tests hand New a lookup over a fixed set of
 * names and start no process. The NotifyTest cases put shell scripts in a temporary folder at the
 * front of PATH and read back what those scripts wrote to files. The last one drives the ten
 * second limit with a fake clock, so it does not wait that long.
 */
#include "app/caller/notify/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/internal/platform/proc_testutil.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::notify {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// A lookup that finds only the programs named, in /found.
Lookup Finds(std::vector<std::string> names) {
  // Captures a copy of the list, because the lookup is called after the parameter names is gone.
  return [names](std::string_view name) -> std::optional<std::string> {
    for (const std::string& n : names) {
      if (n == name) return "/found/" + n;
    }
    return std::nullopt;
  };
}

// A configured command is split at blanks and keeps its program name as given, even when the
// lookup finds nothing, while a platform notifier appears under the path the lookup gave. A
// command of blanks alone counts as none, so Windows gets no notifier although both programs are
// found.
TEST(NewTest, ChoosesTheCommandOrThePlatformsNotifier) {
  struct Case {
    std::string name;
    std::string command;
    std::string goos;
    std::vector<std::string> found;
    std::optional<Argv> argv;  // none: no notifier
  } cases[] = {
      {"a program and an option",
       "  my-notify\t--urgent ",
       "windows",
       {},
       Argv{"my-notify", "--urgent", "T", "B"}},
      {"a command wins over the platform's",
       "my-notify",
       "linux",
       {"notify-send"},
       Argv{"my-notify", "T", "B"}},
      {"blank on windows", " \t", "windows", {"notify-send", "osascript"}, std::nullopt},
      {"linux",
       "",
       "linux",
       {"notify-send"},
       Argv{"/found/notify-send", "--app-name=quav", "T", "B"}},
      {"another free desktop",
       "",
       "freebsd",
       {"notify-send"},
       Argv{"/found/notify-send", "--app-name=quav", "T", "B"}},
      {"linux without notify-send", "", "linux", {"osascript"}, std::nullopt},
      {"darwin",
       "",
       "darwin",
       {"osascript"},
       Argv{"/found/osascript", "-e", R"(display notification "B" with title "T")"}},
      {"darwin without osascript", "", "darwin", {"notify-send"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Notifier> n = New(c.command, c.goos, Finds(c.found));
    // Null has to go with a case that has no argv. A mismatch ends the whole test here, so neither
    // side is dereferenced empty below.
    ASSERT_EQ(n != nullptr, c.argv.has_value());
    if (!n) continue;
    EXPECT_EQ(n->Command("T", "B"), *c.argv);
    EXPECT_EQ(n->Timeout, 10s);
  }
}

TEST(NewTest, TheDarwinScriptQuotesTitleAndBody) {
  std::unique_ptr<Notifier> n = New("", "darwin", Finds({"osascript"}));
  ASSERT_NE(n, nullptr);
  // Element 2 is the script, after the program and -e. The body comes before the title in it, and
  // a line break becomes a backslash and an n, so the script stays on one line.
  EXPECT_EQ(n->Command("Say \"hi\"\nnow", "a\\b\r")[2],
            R"(display notification "a\\b\r" with title "Say \"hi\"\nnow")");
}

TEST(AppleQuoteTest, EscapesInOnePass) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(\)", R"("\\")"},
      {R"(\")", R"("\\\"")"},  // each character once: the added backslash is not escaped again
      {"a\nb\rc", R"("a\nb\rc")"},
      {"tab\tand 中文", "\"tab\tand 中文\""},
  };
  for (const Case& c : cases) EXPECT_EQ(AppleQuote(c.in), c.out) << c.in;
}

// Real programs: scripts in a folder put first on the search path.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, since setenv may invalidate the pointer that getenv gave.
    const char* was = ::getenv("PATH");
    path_was_ = was != nullptr ? was : "";
    base::MakeDirs(bin_);
    ::setenv("PATH", (bin_ + ":" + path_was_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", path_was_.c_str(), 1); }

  // A program on the search path that writes its arguments, one per line, to <name>.argv.
  void LoggingScript(const std::string& name, const std::string& then = "exit 0") {
    // The log is written under a temporary name and then renamed, so a log that exists is
    // complete. mv is called by its full path because a test may cut PATH down to bin_. The text
    // in then runs last, so a script told to fail has logged its arguments first.
    base::WriteFileAtomic(bin_ + "/" + name,
                          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                              Log(name) + ".tmp\n/bin/mv " + Log(name) + ".tmp " + Log(name) +
                              "\n" + then + "\n",
                          0755);
  }
  std::string Log(const std::string& name) const { return dir_.path() + "/" + name + ".argv"; }

  // Declared before bin_, whose initializer reads its path.
  base::TempDir dir_{"notify_test"};
  const std::string bin_ = dir_.path() + "/bin";
  std::string path_was_;
};

TEST_F(NotifyTest, TheConfiguredCommandGetsTitleAndBodyLast) {
  LoggingScript("my-notify");
  std::unique_ptr<Notifier> n = New("my-notify --urgent", "linux");
  ASSERT_NE(n, nullptr);
  n->Notify(base::Context(), "Fix the tests needs you", "May I run \"make check\"?\nSoon");
  // The body's own line break splits it over two lines, so four lines stand for three arguments.
  EXPECT_EQ(base::ReadFile(Log("my-notify")),
            "--urgent\nFix the tests needs you\nMay I run \"make check\"?\nSoon\n");
}

TEST_F(NotifyTest, ThePlatformNotifierIsFoundOnTheSearchPath) {
  ::setenv("PATH", bin_.c_str(), 1);  // nothing else
  EXPECT_EQ(New("", "linux"), nullptr) << "no notify-send, no notifier";

  LoggingScript("notify-send");
  std::unique_ptr<Notifier> n = New("", "linux");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Command("T", "B").front(), bin_ + "/notify-send");
  n->Notify(base::Context(), "T", "B");
  EXPECT_EQ(base::ReadFile(Log("notify-send")), "--app-name=quav\nT\nB\n");
}

TEST_F(NotifyTest, FailuresOfTheProgramAreReported) {
  LoggingScript("fails", "exit 3");
  std::unique_ptr<Notifier> fails = New("fails", "linux");
  EXPECT_TRUE(base::ThrowsText([&] { fails->Notify(base::Context(), "T", "B"); },
                               "notify: fails: exit status 3"));
  // New accepts a configured program that does not exist; the failure appears only at Notify.
  std::unique_ptr<Notifier> missing = New("no-such-notifier", "linux");
  EXPECT_TRUE(base::ThrowsText([&] { missing->Notify(base::Context(), "T", "B"); },
                               "executable file not found"));
  Notifier empty([](std::string_view, std::string_view) { return Argv{""}; });
  EXPECT_TRUE(base::ThrowsText([&] { empty.Notify(base::Context(), "T", "B"); },
                               "notify: no program to run"));
}

TEST_F(NotifyTest, AProgramThatHangsIsKilledAtTheLimit) {
  // The script and what it started both stay until they are killed.
  const std::string pids = dir_.path() + "/pids";
  // $$ is the script and $! the sleep it put in the background. The rename makes the file appear
  // with both pids in it, and wait keeps the script alive.
  base::WriteFileAtomic(bin_ + "/hangs",
                        "#!/bin/sh\nsleep 1000 >/dev/null 2>&1 &\necho $$ $! > " + pids +
                            ".tmp\nmv " + pids + ".tmp " + pids + "\nwait\n",
                        0755);
  std::unique_ptr<Notifier> n = New("hangs", "linux");
  base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
  std::exception_ptr failure;
  std::jthread notifying([&] {
    // An exception leaving the thread's function would terminate the process, so it is carried out
    // in failure, which is read only after join.
    try {
      n->Notify(base::Context().On(clock), "T", "B");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(platform::testing::Await([&] { return std::filesystem::exists(pids); }));
  // Notify must be waiting on the clock before it moves. A limit counted from a later moment would
  // not be reached by the ten seconds advanced below.
  clock.AwaitSleepers(1);
  clock.Advance(10s - 1ms);
  // The clock stands at 9.999 s. ProcessState gives 0 for a process that no longer exists, and
  // stoi stops at the blank, so this looks at the script.
  EXPECT_NE(platform::testing::ProcessState(std::stoi(base::ReadFile(pids))), 0)
      << "still running just before the limit";
  clock.Advance(1ms);
  notifying.join();
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(base::Is(failure, base::ErrDeadlineExceeded)) << base::TextOf(failure);
  EXPECT_EQ(base::TextOf(failure), "notify: hangs did not end within 10s, so it was killed");
  std::string text = base::ReadFile(pids);
  const pid_t script = std::stoi(text);
  // With "120 121" in the file, script is 120 and sleeper, read from after the blank, is 121.
  const pid_t sleeper = std::stoi(text.substr(text.find(' ') + 1));
  EXPECT_TRUE(platform::testing::Gone(script));
  EXPECT_TRUE(platform::testing::Gone(sleeper)) << "what it started is killed with it";
}

}  // namespace
}  // namespace quav::notify
