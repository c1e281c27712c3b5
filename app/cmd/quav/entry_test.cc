/*
 * Tests the program entry at two levels: its functions called in this process with scripted
 * lookups, pipes and stop tokens, and whole programs run through a shell or on a pseudo terminal.
 * Lookup stands in for the process environment, so no test here has to set a real variable.
 * OnTerminal starts a child and collects its output; a test waits for the prompt with Saw before
 * it types, then takes the exit code with Wait. The Interrupts test changes the signal
 * dispositions of the test process itself and puts them back at its end.
 */
#include "app/cmd/quav/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/conf/conf.h"
#include "app/internal/platform/proc_testutil.h"
#include "app/internal/platform/pty.h"
#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::cmd {
namespace {

// The map is moved into the closure, so the lookup stays valid after the caller's temporary is
// gone. A name mapped to "" answers an empty string, a missing name nullopt: the tests need both,
// as set-but-empty and unset differ.
EnvLookup Lookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The comparison covers order as well as content. On a mismatch the message prints the expected
// entries as quoted, comma-ended lines, ready to go into the table.
TEST(ConfFlags, TableIsTheModulesFlags) {
  std::vector<std::string> want = conf::Flags(settingsModules());
  std::string inc;
  for (const std::string& f : want) inc += "    \"" + f + "\",\n";
  EXPECT_EQ(confFlags(), want) << "conf_flags.inc should read:\n" << inc;
}

TEST(Env, LangAndSession) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string lang;
  };
  // An empty value counts as unset and the search goes on: with LC_ALL="" and LANG="zh_CN.UTF-8"
  // the answer is LANG's. Once LC_ALL is "C", the two others are not consulted.
  const Case cases[] = {
      {{}, ""},
      {{{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, "zh_CN.UTF-8"},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, "C"},
      {{{"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, "de_DE"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(langFrom(Lookup(c.vars)), c.lang);

  EXPECT_EQ(sessionFrom(Lookup({{"QUAV_SESSION", "s1"}})), "s1");
  EXPECT_EQ(sessionFrom(Lookup({{"QUAV_SESSION", ""}})), "");
  EXPECT_EQ(sessionFrom(Lookup({{"QEL_SESSION", "s1"}})), "");
}

TEST(Env, BuiltForTheHeadlessBuild) {
  std::istringstream in;
  std::ostringstream out, err;
  cli::Env env = buildEnv({}, in, out, err, Lookup({{"LANG", "zh_CN"}}), "/bin/quav");
  EXPECT_TRUE(env.Headless);
  EXPECT_EQ(env.Variant, "headless");
  EXPECT_EQ(env.Version, QUAV_VERSION_TEXT);
  EXPECT_EQ(env.Lang, "zh_CN");
  // The parts a headless build leaves out are empty, while the three below that reach or run a
  // host are set.
  EXPECT_FALSE(env.OpenURL || env.Web || env.Desktop || env.DesktopApart || env.DesktopMenu);
  EXPECT_TRUE(env.ReadSecret);
  EXPECT_TRUE(env.Connect && env.Join && env.Serve);
  EXPECT_EQ(env.ConfFlags, confFlags());
  // Compared by address: the environment refers to the caller's stream, which therefore has to
  // outlive it.
  EXPECT_EQ(env.Stdout, &out);
}

TEST(Env, IsTTY) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  base::Fd r(p[0]), w(p[1]);
  EXPECT_FALSE(isTTY(r.get()));
  base::TempDir dir;
  base::Fd file(::open((dir.path() + "/f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  EXPECT_FALSE(isTTY(file.get()));
  EXPECT_FALSE(isTTY(-1));
  int master, slave;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::Fd m(master), s(slave);
  EXPECT_TRUE(isTTY(s.get()));
}

// Two lines are written at once, so a read that took more than its own line would lose the second.
// The "\r\n" end is stripped whole: "s3cret\r\n" gives "s3cret".
TEST(ReadSecret, FromAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  base::Fd r(p[0]), w(p[1]);
  ASSERT_EQ(base::WriteAll(w.get(), "s3cret\r\nnext line\n"), 0);
  std::ostringstream err;
  EXPECT_EQ(readSecret(r.get(), err, "Password: ", {}), "s3cret");
  EXPECT_EQ(err.str(), "Password: \n");
  // Nothing after the line was taken.
  EXPECT_EQ(readSecret(r.get(), err, "", {}), "next line");
  // With the write end closed and the pipe empty, the next read meets the end of input before a
  // line; were it still open, that read would wait instead.
  w.Reset();
  EXPECT_THROW(readSecret(r.get(), err, "", {}), base::Error);
}

TEST(ReadSecret, EndsWithTheContext) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  base::Fd r(p[0]), w(p[1]);
  std::stop_source stop;
  std::ostringstream err;
  std::thread cancel([&] {
    platform::testing::Await([&] { return err.str() == "Key: "; });
    stop.request_stop();
  });
  try {
    // The pipe is empty and its write end stays open, so the stop request is what ends this read.
    readSecret(r.get(), err, "Key: ", base::Context(stop.get_token()));
    ADD_FAILURE() << "the read outlived its context";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrCanceled));
  }
  cancel.join();
  EXPECT_EQ(err.str(), "Key: \n");
}

// A program on a pseudo terminal, and all it wrote.
class OnTerminal {
 public:
  explicit OnTerminal(std::vector<std::string> argv) {
    platform::PtySpec spec;
    // Copied before the next line moves argv away; in the other order argv[0] would be read from a
    // moved-from vector.
    spec.path = argv[0];
    spec.argv = std::move(argv);
    proc_ = platform::PtyProcess::Start(spec);
  }
  // Waits until the output holds `text`; false after 20 s or at the end of the output.
  bool Saw(const std::string& text) {
    // The wait also ends when the output does, so the text is looked for once more afterwards: a
    // program that exits without printing it gives false at once, not after the full bound.
    return platform::testing::Await([&] {
             Drain();
             return out_.find(text) != std::string::npos || ended_;
           }) &&
           out_.find(text) != std::string::npos;
  }
  void Type(std::string_view keys) {
    size_t written = 0;
    proc_->Write(keys, &written);
  }
  int Wait() {
    int code = proc_->Wait();
    // Takes in what the program wrote between the last drain and its exit, so that out() is
    // complete for the checks that follow.
    Drain();
    return code;
  }
  const std::string& out() const { return out_; }

 private:
  // Reads until nothing is ready. A negative count marks the end of the output, zero means nothing
  // for now, and neither blocks the caller.
  void Drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = proc_->ReadNow(buf, sizeof buf);
      if (n < 0) ended_ = true;
      if (n <= 0) return;
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<platform::PtyProcess> proc_;
  std::string out_;
  bool ended_ = false;
};

// The search resumes one character after a match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(ReadSecret, OnATerminalWithoutEcho) {
  OnTerminal t({SECRET_PROBE});
  ASSERT_TRUE(t.Saw("Secret: ")) << t.out();
  t.Type("hunter2\r");
  ASSERT_TRUE(t.Saw("echo:")) << t.out();
  EXPECT_EQ(t.Wait(), 0) << t.out();
  EXPECT_NE(t.out().find("got:hunter2"), std::string::npos) << t.out();
  // Typed but never shown: the only copy is the one the program printed.
  EXPECT_EQ(Count(t.out(), "hunter2"), 1u) << t.out();
  EXPECT_NE(t.out().find("echo:on"), std::string::npos) << t.out();
}

TEST(ReadSecret, InterruptedOnATerminal) {
  // The second run starts with SIGINT ignored, as a shell's background job would.
  const std::vector<std::vector<std::string>> runs = {
      {SECRET_PROBE},
      {"/bin/sh", "-c", std::string("trap '' INT; exec ") + SECRET_PROBE},
  };
  for (const auto& argv : runs) {
    SCOPED_TRACE(argv.back());
    OnTerminal t(argv);
    ASSERT_TRUE(t.Saw("Secret: ")) << t.out();
    t.Type("half");
    // Ctrl-C as a byte: the terminal turns it into SIGINT for the foreground process group, which
    // works only if the secret prompt leaves signal keys enabled.
    t.Type("\x03");
    ASSERT_TRUE(t.Saw("echo:")) << t.out();
    // 128 plus SIGINT's number 2, the shell convention for a program ended by that signal.
    EXPECT_EQ(t.Wait(), 130) << t.out();
    EXPECT_NE(t.out().find("quav: interrupted"), std::string::npos) << t.out();
    EXPECT_EQ(t.out().find("got:"), std::string::npos) << t.out();
    EXPECT_EQ(t.out().find("half"), std::string::npos) << t.out();
    EXPECT_NE(t.out().find("echo:on"), std::string::npos) << t.out();
  }
}

// Whether the context is cancelled within a bound far beyond any delivery of a signal.
bool CancelledSoon(const base::Context& ctx) {
  std::promise<void> cancelled;
  std::future<void> done = cancelled.get_future();
  // If the stop was already requested, the callback runs right here in the constructor, so an
  // early signal is not missed. Declared after the promise, it is destroyed first and cannot touch
  // a dead one.
  std::stop_callback on_stop(ctx.stop(), [&cancelled] { cancelled.set_value(); });
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(Interrupts, EachOneInTurnIsCancelledAndThenLetsGo) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before_int {
  }, before_term{};
  // Ignoring both signals gives a known disposition to find again later, and lets the raise after
  // each Interrupts pass without ending the test process.
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &before_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &before_term), 0);
  // SIGINT comes twice so that a later Interrupts is shown to work after earlier ones have gone,
  // on the watcher thread the first one started.
  for (int signal : {SIGINT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    {
      Interrupts interrupts;
      base::Context ctx = interrupts.context();
      EXPECT_FALSE(ctx.Cancelled());
      ASSERT_EQ(::raise(signal), 0);
      EXPECT_TRUE(CancelledSoon(ctx));
    }
    // The disposition from before is back: the signal is ignored again.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_EQ(::raise(signal), 0);
  }
  ::sigaction(SIGINT, &before_int, nullptr);
  ::sigaction(SIGTERM, &before_term, nullptr);
}

TEST(PrintsOnly, VersionAndHelpWithSwitchesOnly) {
  using Args = std::vector<std::string>;
  // The word itself is required, so "--help" alone is false, and a switch counts only in its bare
  // form, so "--json=true" is false too. Matching is exact: "versions" and "Version" both fail.
  const std::vector<std::pair<Args, bool>> cases = {
      {{"version"}, true},
      {{"help"}, true},
      {{"--dry-run", "version"}, true},
      {{"version", "--json"}, true},
      {{"-h", "help", "--yes"}, true},
      {{}, false},
      {{"--help"}, false},
      {{"version", "version"}, false},
      {{"help", "session"}, false},
      {{"session", "list"}, false},
      {{"--timeout", "1s", "version"}, false},
      {{"--host", "http://x", "help"}, false},
      {{"--json=true", "version"}, false},
      {{"--config", "d", "version"}, false},
      {{"serve"}, false},
      {{"versions"}, false},
      {{"Version"}, false},
  };
  for (const auto& [args, want] : cases) {
    std::string shown;
    for (const std::string& a : args) shown += "[" + a + "]";
    EXPECT_EQ(printsOnly(args), want) << shown;
  }
}

// Runs the program with the arguments; its standard output and exit code.
std::pair<std::string, int> Quav(const std::string& args) {
  // Standard error is folded into the output, which lets the refusals below be compared as text.
  // The arguments go to the shell unquoted and are split at spaces.
  return testing::RunShell(std::string(QUAV_BIN) + " " + args + " 2>&1");
}

TEST(Program, Version) {
  auto [out, code] = Quav("version");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::string("quav ") + QUAV_VERSION_TEXT + " headless\n");
  // Compares lengths only: the sample's commit has 12 characters, so a build with a shorter or
  // longer one fails here.
  EXPECT_EQ(out.size(), std::string("quav v0.0.100+0123456789ab headless\n").size());

  std::tie(out, code) = Quav("--dry-run version");
  EXPECT_EQ(code, 0);
  // As people type it.
  std::tie(out, code) = Quav("--version");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, std::string("quav ") + QUAV_VERSION_TEXT + " headless\n");
  std::tie(out, code) = Quav("version extra");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "quav: usage: quav version\n");
  std::tie(out, code) = Quav("no-such-noun");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "quav: unknown command \"no-such-noun\"; run quav help\n");
}

}  // namespace
}  // namespace quav::cmd
