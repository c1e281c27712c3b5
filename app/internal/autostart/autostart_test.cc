/*
 * These tests pin down how the autostart manager installs, changes, reports and removes the host's
 * start-up entry on Linux. The first fixture gives a Manager a temporary home and a Run hook that
 * records commands, so a test can check both the unit file on disk and the exact order of
 * systemctl and loginctl calls. Calls() empties the record, so each expectation covers what
 * happened since the last look. The second fixture leaves the hook out and lets RunProgram start
 * small shell scripts, which log their arguments to a file. The time limit is tested with a fake
 * clock, so nothing waits in real time.
 */
#include "app/internal/autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace quav::autostart {
namespace {

// Holds no quav marker, so it stands for a unit that the user wrote.
constexpr char kForeign[] = "[Unit]\nDescription=my own quav\n\n[Service]\nExecStart=/bin/true\n";

// A manager for Linux under a temporary home whose outside programs are only recorded: each
// call is "program arg arg ...", and a call whose text is in `fail` throws.
class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() {
    m.OS = "linux";
    m.Home = home.path();
    m.Exe = "/opt/quav/bin/quav";
    m.Env = {"PATH=/usr/bin:/bin", "QUAV_DATA_DIR=/srv/quav", "HOME=/home/ada"};
    m.User = "ada";
    // The call is recorded before the check against `fail`, so a failing command still shows up in
    // the expected call lists.
    m.Run = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string call = program;
      for (const auto& a : args) call += " " + a;
      calls.push_back(call);
      if (call == fail) throw base::Error(call + ": exit status 1: Failed to connect to bus");
    };
  }

  // The path is spelled out here instead of being asked of the manager, so a changed location
  // shows up as a failing test.
  std::string Unit() const {
    return base::JoinPath(home.path(), ".config/systemd/user/quav.service");
  }
  // The calls so far, forgotten.
  std::vector<std::string> Calls() { return std::exchange(calls, {}); }

  base::TempDir home;
  Manager m;
  std::vector<std::string> calls;
  // Must equal the whole call, arguments included. When empty it matches nothing, because a
  // recorded call begins with the program's name.
  std::string fail;
};

TEST_F(AutostartTest, UnitTextCarriesTheOwnSettingsAndMarksTheService) {
  // Four entries should survive the filter in some form: the data folder, the legacy socket name,
  // the empty value and the unit's own QUAV_STARTED_BY, which replaces the "ui" given here.
  // "QUAVX=no" checks that the prefix needs its underscore, and "NOEQUALS" that an entry without a
  // value is skipped.
  m.Env = {
      "PATH=/usr/bin",
      "QUAV_DATA_DIR=/srv/quav",
      "QEL_SOCKET=/run/q.sock",  // a legacy name stays as written
      "QUAV_STARTED_BY=ui",      // never carried: the unit sets its own
      "QUAV_SESSION=s-1",        // per-run
      "QEL_SESSION=s-2",         // per-run, in its legacy form
      "QUAV_DESKTOP_SHELL=1",
      "NOEQUALS",
      "QUAV_EMPTY=",
      "QUAVX=no",
  };
  // The full text is compared because Apply decides by the text whether to rewrite. Any change to
  // the wording makes installed units differ, so they are written again and systemd is reloaded.
  EXPECT_EQ(m.unitText(Mode::boot),
            "# quav-managed: host.service boot\n"
            "# Written by quav (host.service); quav config set host.service off removes it.\n"
            "\n"
            "[Unit]\n"
            "Description=quav host for this device\n"
            "After=default.target network-online.target\n"
            "StartLimitIntervalSec=300\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/opt/quav/bin/quav serve\n"
            "Environment=QUAV_DATA_DIR=/srv/quav\n"
            "Environment=QEL_SOCKET=/run/q.sock\n"
            "Environment=QUAV_EMPTY=\n"
            "Environment=QUAV_STARTED_BY=service\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "RestartPreventExitStatus=7\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // The mode is part of the first line, and Status later reads it back from the file.
  EXPECT_TRUE(m.unitText(Mode::login).starts_with("# quav-managed: host.service login\n"));
}

// Values that systemd would split, expand or read as more lines are written so that it reads
// back exactly what the environment held.
TEST_F(AutostartTest, UnitWordsThatSystemdWouldChangeAreQuoted) {
  struct Case {
    std::string exe, env, exec_line, env_line;
  };
  // Each row gives the raw path and variable, then the lines they must become. A space forces
  // quotes, a percent sign is doubled because systemd reads it as a specifier, a dollar sign stays
  // as it is, and quotes and backslashes get a backslash. The line feed in the fourth row must
  // turn into the two characters \n inside quotes.
  const Case cases[] = {
      {"/home/Ada Lovelace/quav", "QUAV_A=x y", "ExecStart=\"/home/Ada Lovelace/quav\" serve",
       "Environment=\"QUAV_A=x y\""},
      {"/opt/100%/quav", "QUAV_A=50%h", "ExecStart=/opt/100%%/quav serve",
       "Environment=QUAV_A=50%%h"},
      {"/opt/$HOME/quav", "QUAV_A=$HOME", "ExecStart=/opt/$HOME/quav serve",
       "Environment=QUAV_A=$HOME"},
      {"/opt/quav", "QUAV_A=1\nExecStartPre=/bin/evil", "ExecStart=/opt/quav serve",
       "Environment=\"QUAV_A=1\\nExecStartPre=/bin/evil\""},
      {"/opt/q\"uav", "QUAV_A=a\\b'c", "ExecStart=\"/opt/q\\\"uav\" serve",
       "Environment=\"QUAV_A=a\\\\b\\'c\""},
  };
  for (const Case& c : cases) {
    m.Exe = c.exe;
    m.Env = {c.env};
    std::string text = m.unitText(Mode::login);
    EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << c.exe << "\n" << text;
    // Searching for the next line as well proves that the value ends where it should and that the
    // unit's own variable follows directly.
    EXPECT_NE(text.find("\n" + c.env_line + "\nEnvironment=QUAV_STARTED_BY=service\n"),
              std::string::npos)
        << c.env << "\n"
        << text;
    // A raw line feed in the value would have started a directive of its own here.
    EXPECT_EQ(text.find("\nExecStartPre"), std::string::npos);
  }
}

TEST_F(AutostartTest, ApplyWalksThroughTheModes) {
  // Nothing installed: off does nothing.
  m.Apply(Mode::off);
  EXPECT_TRUE(Calls().empty());

  // The reload has to come before the enable, since systemd must first read the new file.
  m.Apply(Mode::login);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                               "systemctl --user enable quav.service"}));
  EXPECT_EQ(base::ReadFile(Unit()), m.unitText(Mode::login));
  struct stat st {};
  ASSERT_EQ(::stat(Unit().c_str(), &st), 0);
  // The unit holds values copied from the environment, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unchanged: no reload, but enable still runs.
  m.Apply(Mode::login);
  EXPECT_EQ(Calls(), std::vector<std::string>{"systemctl --user enable quav.service"});

  // Boot needs the same two steps plus lingering, which lets the user's services run without a
  // log-on.
  m.Apply(Mode::boot);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                               "systemctl --user enable quav.service",
                                               "loginctl enable-linger ada"}));
  EXPECT_EQ(base::ReadFile(Unit()), m.unitText(Mode::boot));

  // Back to login: rewritten, lingering left on.
  m.Apply(Mode::login);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                               "systemctl --user enable quav.service"}));

  // The disable runs while the unit file still exists; the reload comes last so that systemd
  // forgets the removed file.
  m.Apply(Mode::off);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl --user disable quav.service",
                                               "systemctl --user daemon-reload"}));
  EXPECT_TRUE(base::ThrowsErrno([&] { base::ReadFile(Unit()); }, ENOENT));

  // With the file gone, a second off finds nothing to undo and runs no command.
  m.Apply(Mode::off);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(AutostartTest, BootWithoutUserNameLingersForTheCaller) {
  // With no name the argument is left out altogether, and loginctl then takes the calling user.
  m.User = "";
  m.Apply(Mode::boot);
  EXPECT_EQ(Calls().back(), "loginctl enable-linger");
}

// An install that fails after it wrote the unit takes the unit back: a unit left behind would
// show as installed and start the host at the next log-on.
TEST_F(AutostartTest, AFailedInstallTakesBackWhatItWrote) {
  // `fail` is the one call that throws, `calls` lists the commands expected up to and including
  // the clean-up, and `after` is the mode that Status must report once Apply has thrown.
  struct Case {
    const char* name;
    std::optional<Mode> installed;  // the unit that stood before, if any
    Mode mode;
    std::string fail;
    std::vector<std::string> calls;
    Mode after;
  };
  // The clean-up depends on how far the install came and what stood there before. When lingering
  // fails on a fresh install, the unit is already enabled, so it is disabled, removed and
  // reloaded. When it fails over a login unit, the old text is put back and reloaded, with no
  // disable, because that unit was enabled before. When the text never changed, there is nothing
  // to take back and no reload.
  const Case cases[] = {
      {"the reload fails",
       std::nullopt,
       Mode::login,
       "systemctl --user daemon-reload",
       {"systemctl --user daemon-reload", "systemctl --user daemon-reload"},
       Mode::off},
      {"the enable fails",
       std::nullopt,
       Mode::login,
       "systemctl --user enable quav.service",
       {"systemctl --user daemon-reload", "systemctl --user enable quav.service",
        "systemctl --user daemon-reload"},
       Mode::off},
      {"lingering fails after the enable",
       std::nullopt,
       Mode::boot,
       "loginctl enable-linger ada",
       {"systemctl --user daemon-reload", "systemctl --user enable quav.service",
        "loginctl enable-linger ada", "systemctl --user disable quav.service",
        "systemctl --user daemon-reload"},
       Mode::off},
      {"lingering fails over a login unit",
       Mode::login,
       Mode::boot,
       "loginctl enable-linger ada",
       {"systemctl --user daemon-reload", "systemctl --user enable quav.service",
        "loginctl enable-linger ada", "systemctl --user daemon-reload"},
       Mode::login},
      {"the enable of an unchanged unit fails",
       Mode::login,
       Mode::login,
       "systemctl --user enable quav.service",
       {"systemctl --user enable quav.service"},
       Mode::login},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::remove(Unit().c_str());
    // Written straight to disk instead of through Apply, so the earlier state exists without any
    // command having run.
    if (c.installed) m.write(Unit(), m.unitText(*c.installed));
    // Drops the calls left over from the successful install at the end of the previous round.
    Calls();
    fail = c.fail;
    // In the first case the clean-up's own reload matches `fail` and throws too, yet the caller
    // must still get the error of the step that failed first.
    EXPECT_EQ(base::FailureText([&] { m.Apply(c.mode); }),
              c.fail + ": exit status 1: Failed to connect to bus");
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(m.Status().Installed, c.after);
    if (c.installed) {
      EXPECT_EQ(base::ReadFile(Unit()), m.unitText(*c.installed));
    } else {
      EXPECT_TRUE(base::ThrowsErrno([&] { base::ReadFile(Unit()); }, ENOENT));
    }
    // Once the step works, the install goes through.
    fail.clear();
    // Shows that the failed attempt left nothing behind that blocks a later one.
    m.Apply(c.mode);
    EXPECT_EQ(m.Status().Installed, c.mode);
  }

  // The last round left a login unit in place, so off has something to disable. If the disable
  // fails, the file must stay: it is the record that the service is installed, and a later off can
  // try again.
  fail = "systemctl --user disable quav.service";
  EXPECT_NE(base::FailureText([&] { m.Apply(Mode::off); }), "");
  EXPECT_EQ(base::ReadFile(Unit()), m.unitText(Mode::login));  // not removed
}

TEST_F(AutostartTest, ForeignFileIsRefusedAndLeftAlone) {
  m.write(Unit(), kForeign);
  std::string want =
      "autostart: " + Unit() + " is not written by quav; remove it or leave host.service off";
  // Off is refused as well, since carrying it out would mean deleting a file that is not quav's.
  for (Mode mode : {Mode::off, Mode::login, Mode::boot}) {
    EXPECT_EQ(base::FailureText([&] { m.Apply(mode); }), want) << Text(mode);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(base::ReadFile(Unit()), kForeign);

  std::exception_ptr failure;
  // Given a pointer, Status hands the failure over through it and still returns a result. The
  // foreign file counts as not installed, but Path names it so that the user can find it.
  Status s = m.Status(&failure);
  EXPECT_EQ(base::TextOf(failure), want);
  EXPECT_EQ(s.Installed, Mode::off);
  EXPECT_EQ(s.Path, Unit());
  EXPECT_EQ(s.Manager, "systemd");
}

TEST_F(AutostartTest, StatusReadsTheFileOnly) {
  Status s = m.Status();
  EXPECT_EQ(s.Installed, Mode::off);
  // An empty path means that no file was found; the manager is named all the same, because it
  // follows from the platform.
  EXPECT_EQ(s.Path, "");
  EXPECT_EQ(s.Manager, "systemd");

  m.Apply(Mode::login);
  Calls();
  s = m.Status();
  EXPECT_EQ(s.Installed, Mode::login);
  EXPECT_EQ(s.Path, Unit());
  EXPECT_EQ(s.Manager, "systemd");

  m.Apply(Mode::boot);
  // Throws away Apply's commands, so the empty list below speaks for Status alone.
  Calls();
  EXPECT_EQ(m.Status().Installed, Mode::boot);
  EXPECT_TRUE(Calls().empty());

  // A hand-edited unit that still carries the marker is the program's.
  m.write(Unit(), "# quav-managed: host.service login, edited\n[Service]\n");
  // The mode comes from the marker line, not from a comparison with the text that unitText would
  // produce.
  EXPECT_EQ(m.Status().Installed, Mode::login);

  // A folder at the place is a read failure, reported with what was found.
  ASSERT_EQ(::remove(Unit().c_str()), 0);
  // A folder exists but cannot be read as a unit, which must not be mistaken for "not installed".
  base::MakeDirs(Unit());
  std::exception_ptr failure;
  s = m.Status(&failure);
  EXPECT_TRUE(base::Is(failure, base::ErrNotRegular));
  EXPECT_EQ(s.Installed, Mode::off);
  EXPECT_EQ(s.Manager, "systemd");
  // Apply stops at the same read failure, before any command runs.
  EXPECT_NE(base::FailureText([&] { m.Apply(Mode::login); }), "");
  EXPECT_TRUE(Calls().empty());
}

// Windows and macOS have theirs (autostart_files_test.cc); any other platform has none.
TEST_F(AutostartTest, OtherPlatformsHaveNoAutostart) {
  for (std::string os : {"freebsd", "plan9"}) {
    m.OS = os;
    Status s = m.Status();
    EXPECT_EQ(s.Installed, Mode::off);
    EXPECT_EQ(s.Path, "");
    EXPECT_EQ(s.Manager, "none");
    // Off succeeds where there is nothing to turn off; asking for a real mode is what fails.
    m.Apply(Mode::off);
    EXPECT_EQ(base::FailureText([&] { m.Apply(Mode::login); }),
              "autostart: starting the host without a UI is not built for " + os + " yet");
    EXPECT_TRUE(Calls().empty());
  }
}

TEST(ParseModeTest, KnowsTheThreeModes) {
  // Text and ParseMode must be inverses, because the mode is written as a word and read back from
  // it.
  for (Mode mode : {Mode::off, Mode::login, Mode::boot}) EXPECT_EQ(ParseMode(Text(mode)), mode);
  // Matching is exact: another case or an empty string gives no mode instead of falling back to
  // off.
  EXPECT_EQ(ParseMode("Login"), std::nullopt);
  EXPECT_EQ(ParseMode(""), std::nullopt);
}

// The built-in runner, with stand-ins for systemctl and loginctl on the search path.
class RunProgramTest : public ::testing::Test {
 protected:
  RunProgramTest() {
    bin = base::JoinPath(dir.path(), "bin");
    log = base::JoinPath(dir.path(), "argv.log");
    base::MakeDirs(bin);
    // The search path holds nothing but the script folder, so the machine's real systemctl cannot
    // be reached. Scripts are therefore limited to shell built-ins and programs named by their
    // full path.
    env = {"PATH=" + bin, "LOG=" + log};
  }

  // A shell script on the search path: it logs its name and arguments, then runs `body`.
  void Script(const std::string& name, const std::string& body) {
    base::WriteFileAtomic(base::JoinPath(bin, name),
                          "#!/bin/sh\necho \"${0##*/} $*\" >>\"$LOG\"\n" + body + "\n", 0755);
  }

  base::TempDir dir;
  std::string bin, log;
  std::vector<std::string> env;
};

TEST_F(RunProgramTest, ManagerDrivesTheRealPrograms) {
  Script("systemctl", "exit 0");
  Script("loginctl", "exit 0");
  base::TempDir home;
  // The null hook makes the manager use the built-in runner with `env`, so this covers the path
  // that the recording fixture replaces.
  Manager m{"linux", home.path(), "/opt/quav/bin/quav", env, "ada", nullptr};
  m.Apply(Mode::boot);
  EXPECT_EQ(base::ReadFile(log),
            "systemctl --user daemon-reload\n"
            "systemctl --user enable quav.service\n"
            "loginctl enable-linger ada\n");
  EXPECT_EQ(m.Status().Installed, Mode::boot);
}

TEST_F(RunProgramTest, FailureNamesTheCallAndQuotesTheOutput) {
  // The output has leading spaces and a final line feed, and comes from both streams. The expected
  // text shows both joined and the outer white space trimmed.
  Script("systemctl", "echo '  Failed to connect to bus: No medium found' >&2\necho out\nexit 1");
  std::exception_ptr e = base::Thrown([&] {
    RunProgram("systemctl", {"--user", "enable", "quav.service"}, env, kRunLimit, base::RealTime());
  });
  EXPECT_EQ(base::TextOf(e),
            "systemctl --user enable quav.service: exit status 1: Failed to connect to bus: No "
            "medium found\nout");
  EXPECT_EQ(base::ReadFile(log), "systemctl --user enable quav.service\n");

  // No loginctl script was written in this test, so the lookup itself fails. The message must
  // still begin with the call.
  std::string missing = base::FailureText(
      [&] { RunProgram("loginctl", {"enable-linger"}, env, kRunLimit, base::RealTime()); });
  EXPECT_TRUE(missing.starts_with("loginctl enable-linger: ")) << missing;
  EXPECT_NE(missing.find("executable file not found"), std::string::npos) << missing;
}

TEST_F(RunProgramTest, OutputIsBounded) {
  // Prints far more than is kept. The expected exit status 2 also shows that the script reached
  // its end and was not cut off once the limit was full.
  Script("systemctl",
         "i=0\nwhile [ $i -lt 20000 ]; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
         "i=$((i+1)); done\nexit 2");
  std::string text = base::FailureText(
      [&] { RunProgram("systemctl", {"--user"}, env, kRunLimit, base::RealTime()); });
  EXPECT_TRUE(text.starts_with("systemctl --user: exit status 2: xxx")) << text.substr(0, 80);
  // The allowance of 100 covers the text before the output; "systemctl --user: exit status 2: "
  // takes 33 characters of it.
  EXPECT_LE(text.size(), kRunOutputMax + 100);
}

TEST_F(RunProgramTest, ProgramPastItsLimitIsEnded) {
  // With exec the sleep takes the shell's place, so ending the started process ends the sleep too
  // and no child keeps the output open. The full path is needed because the search path holds only
  // the scripts.
  Script("systemctl", "echo started\nexec /usr/bin/sleep 600");
  base::FakeTime clock(base::Time{});
  std::exception_ptr e;
  // RunProgram blocks until the fake clock moves, so it runs on its own thread while this one
  // moves the clock.
  std::thread t([&] {
    e = base::Thrown([&] {
      RunProgram("systemctl", {"--user", "daemon-reload"}, env, kRunLimit, clock);
    });
  });
  // Waits until the runner is sleeping on the clock. Advancing earlier could pass before its
  // deadline was set, and the test would then hang.
  clock.AwaitSleepers(1);
  clock.Advance(kRunLimit);
  // After the join, `e` can be read without a race.
  t.join();
  EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << base::TextOf(e);
  EXPECT_TRUE(
      base::TextOf(e).starts_with("systemctl --user daemon-reload: still running after 20s"))
      << base::TextOf(e);
}

}  // namespace
}  // namespace quav::autostart
