#include "app/module/terminal/pty/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"

namespace quav::terminal::pty {
namespace {

using namespace std::chrono_literals;

TEST(RunConsoleSetup, ChecksItsOperands) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool handled;
  };
  const std::string mode = "--internal-console-code-page";
  const Case cases[] = {
      {{}, 0, false},
      {{"serve"}, 0, false},
      {{"--internal-console-code-pages", "65001", "f", "t", "e"}, 0, false},
      {{mode, "65001", "fence", "/bin/sh", "Local\\ev"}, 0, true},
      {{mode, "437", "fence", "/bin/sh", "Local\\ev"}, 0, true},
      {{mode, "65001", "fence", "/bin/sh"}, 1, true},
      {{mode, "65001", "fence", "/bin/sh", "ev", "extra"}, 1, true},
      {{mode}, 1, true},
      {{mode, "0", "fence", "/bin/sh", "ev"}, 1, true},
      {{mode, "-1", "fence", "/bin/sh", "ev"}, 1, true},
      {{mode, "12x", "fence", "/bin/sh", "ev"}, 1, true},
      {{mode, "4294967296", "fence", "/bin/sh", "ev"}, 1, true},
      {{mode, "54321", "fence", "/bin/sh", "ev"}, 1, true},  // no such character set
  };
  for (const Case& c : cases) {
    auto [code, handled] = RunConsoleSetup(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(code, c.code) << shown;
    EXPECT_EQ(handled, c.handled) << shown;
  }
}

TEST(StartProcess, RefusesWhatCannotStart) {
  auto none = [](std::string_view) {};
  auto no_exit = [](int) {};
  struct Case {
    std::vector<std::string> argv;
    std::optional<uint32_t> code_page;
    std::string text;
  };
  const Case cases[] = {
      {{}, std::nullopt, "the harness has no command"},
      {{"/bin/sh"}, 54321, "invalid console code page 54321"},
      {{"no-such-program-here"},
       std::nullopt,
       "\"no-such-program-here\": executable file not found in the search path"},
  };
  for (const Case& c : cases) {
    try {
      StartProcess(c.argv, "", {}, 80, 24, c.code_page, none, no_exit);
      ADD_FAILURE() << c.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(StartProcess, DeliversOutputThenTheExitCodeOnce) {
  std::mutex mu;
  std::string out;
  std::atomic<int> exits{0};
  std::atomic<int> code{-100};
  base::Signal done;
  {
    // Code page 0 keeps the system's own: nothing to check.
    auto p = StartProcess(
        {"/bin/sh"}, "/", {"PATH=/usr/bin:/bin"}, 0, 0, 0,
        [&](std::string_view b) {
          std::lock_guard lock(mu);
          out.append(b);
        },
        [&](int c) {
          code = c;
          ++exits;
          done.Notify();
        });
    p->Write({}, "stty size; pwd; exit 3\n");
    ASSERT_TRUE(done.Wait(base::Context().WithTimeout(20s)));
  }
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(code.load(), 3);
  std::lock_guard lock(mu);
  EXPECT_NE(out.find("1 1"), std::string::npos) << out;  // 0 by 0 is clamped to 1 by 1
  EXPECT_NE(out.find("\n/\r"), std::string::npos) << out;
}

// Terminate's grace runs on the process's clock, here a fake one: only Advance ends it.
TEST(StartProcess, CtrlCFirstThenTheGroupAfterTheGrace) {
  struct Case {
    const char* name;
    const char* script;
    bool ignores_ctrl_c;
    int code;
  };
  const Case cases[] = {
      // Ends on the Ctrl-C itself, with the grace untouched.
      {"obeys", "echo ready; while :; do sleep 1; done", false, 130},
      {"ignores", "trap '' INT; echo ready; while :; do sleep 1; done", true, -536870911},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeTime clock(base::FromUnixMilli(1'700'000'000'000));
    base::Signal ready;
    base::Signal done;
    std::atomic<int> code{-100};
    auto p = StartProcess(
        {"/bin/sh", "-c", c.script}, "", {"PATH=/usr/bin:/bin"}, 80, 24, std::nullopt,
        [&](std::string_view b) {
          if (b.find("ready") != std::string_view::npos) ready.Notify();
        },
        [&](int exit_code) {
          code = exit_code;
          done.Notify();
        },
        clock);
    // The Ctrl-C must come after the trap, or it ends the shell by itself.
    ASSERT_TRUE(ready.Wait(base::Context().WithTimeout(20s)));
    auto first = std::async(std::launch::async, [&] { p->Terminate(300ms); });
    if (c.ignores_ctrl_c) {
      clock.AwaitSleepers(1);
      p->Terminate(300ms);  // a second stop does nothing and returns at once
      clock.Advance(299ms);
      EXPECT_FALSE(done.Notified());  // still within its grace
      clock.Advance(1ms);
    }
    first.get();
    ASSERT_TRUE(done.Wait(base::Context().WithTimeout(20s)));
    EXPECT_EQ(code.load(), c.code);
  }
}

}  // namespace
}  // namespace quav::terminal::pty
