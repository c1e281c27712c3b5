/*
 * Runs the start, relaunch, log and record functions against real processes, sockets and files in
 * temporary folders. The fixture sets short ticks and starts FAKE_HOST, whose flags choose how it
 * behaves and whose pid file shows which process was started, if one was. Notices collects what
 * Ensure writes and can run a callback at that moment, which lets a test trigger the next step at
 * a known point. Error texts are compared literally, so a change of wording in the code has to be
 * repeated here. Process checks use /proc and pidfds and thus need Linux.
 */
#include "app/daemon/ensure.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon/testdata/fake_host_testing.h"
#include "base/build_tree_testing.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::daemon {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHost;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The mask keeps the set-id and sticky bits, so a result of 0600 also shows that none of them is
// set.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether the process is gone and reaped: a zombie keeps its /proc entry.
bool Gone(pid_t pid) { return !Exists("/proc/" + std::to_string(pid)); }

// Waits, up to 10 s, for the process to end (reaped or not), on its pidfd; whether it ended.
bool Ended(pid_t pid) {
  // A pidfd becomes readable when the process ends, even while it is an unreaped zombie, and it
  // works for processes that are not children of this one.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means there is no such process any more, which counts as ended; another failure does
  // not.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, 10000)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  // 1 means the descriptor became ready; 0 is the timeout.
  return rc == 1;
}

// The notices Ensure writes, and a wait for the next one.
class Notices {
 public:
  // The returned function holds a pointer to this object, so the Notices must outlive the options
  // it is put into.
  std::function<void(std::string_view)> Writer(std::function<void()> then = nullptr) {
    return [this, then](std::string_view s) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(s);
        cv_.notify_all();
      }
      // Runs after the lock is released, so the callback may use this object without blocking
      // itself.
      if (then) then();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void AwaitCount(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Members hold the paths and options that tests adjust before they call Ensure.
class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.Socket = socket_;
    opts_.Exe = FAKE_HOST;
    opts_.Log = log_;
    // Generous limits keep a slow machine from failing a test; those that need a limit, a grace
    // period or a kill to pass shorten it themselves.
    opts_.Within = 20s;
    opts_.Times.Tick = 5ms;
    opts_.Times.AfterExit = 5s;
    opts_.Times.Kill = 5s;
  }
  // The host leads a session of its own, so its pid is also its group id and the negative number
  // reaches the whole group. The pid must be above 0, since kill with 0 would signal the test's
  // own group.
  void TearDown() override {
    // A host left running by a test goes with it.
    if (pid_t pid = Pid(); pid > 0 && !Gone(pid)) ::kill(-pid, SIGKILL);
  }
  void Host(const std::vector<std::string>& args) {
    // Replaces earlier arguments, so a test may call this again in a loop. Ensure puts "serve"
    // before them.
    opts_.Args = {"--socket=" + socket_, "--token=tk", "--pidfile=" + pidfile_};
    opts_.Args.insert(opts_.Args.end(), args.begin(), args.end());
  }
  // The started host's pid once it has written it, else 0.
  pid_t Pid() {
    try {
      // A file that is missing or still empty makes this throw, and the result is 0; that allows
      // polling while the host is starting.
      return static_cast<pid_t>(std::stol(base::ReadFile(pidfile_)));
    } catch (const std::exception&) {
      return 0;
    }
  }
  // The started host's pid, waiting up to 10 s for it to be written; 0 when it never is.
  pid_t WaitPid() {
    pid_t pid = Pid();
    // 2000 rounds of 5 ms make the 10 s.
    for (int i = 0; i < 2000 && pid <= 0; ++i) {
      std::this_thread::sleep_for(5ms);
      pid = Pid();
    }
    return pid;
  }
  std::string Log() { return base::ReadFile(log_); }

  // Declared before the paths, whose initialisers use it: members are initialised in the order of
  // declaration.
  base::TempDir dir_;
  std::string socket_ = dir_.path() + "/run/host.sock";
  std::string log_ = dir_.path() + "/data/daemon.log";
  std::string pidfile_ = dir_.path() + "/host.pid";
  EnsureOptions opts_;
};

TEST_F(EnsureTest, JoinsARunningHostWithoutStartingOrTouchingAnything) {
  base::MakeDirs(dir_.path() + "/run");
  FakeHost host(socket_, "answer", "tk");
  // Even from a test binary: nothing is started.
  opts_.Exe = dir_.path() + "/quav.test";
  Joined joined = Ensure(base::Context(), opts_);
  EXPECT_TRUE(host.Expect("lease granted tk"));
  // The log's folder is made only on the way to a start, so its absence shows that Ensure returned
  // from its first try.
  EXPECT_FALSE(Exists(dir_.path() + "/data"));
  joined.release();
}

// A host at its connection limit answers the lease 503 with a time to come back: it runs, so it
// is asked again, joined without the lease while it stays busy, and no second host is started.
TEST_F(EnsureTest, AHostTooBusyForALeaseIsAskedAgainAndNoOtherStarts) {
  base::MakeDirs(dir_.path() + "/run");
  Host({"--mode=answer"});  // what a start would run
  // With 2 the host grants the lease after being asked again; with 1000 it stays busy for the
  // whole try and is joined without one.
  for (int busy : {2, 1000}) {
    SCOPED_TRACE(busy);
    FakeHost host(socket_, "answer", "live", {"--busy=" + std::to_string(busy)});
    Joined joined = Ensure(base::Context(), opts_);
    EXPECT_EQ(joined.client.Token(), "live");
    EXPECT_EQ(joined.leased, busy == 2);
    joined.release();
  }
  // A started host would have written the pid file named by Host().
  EXPECT_EQ(Pid(), 0) << "a second host was started";
  EXPECT_FALSE(Exists(dir_.path() + "/data"));
}

TEST_F(EnsureTest, StartsADetachedHostAndJoinsIt) {
  Host({"--mode=answer"});
  Joined joined = Ensure(base::Context(), opts_);
  EXPECT_EQ(joined.client.Token(), "tk");
  pid_t pid = Pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own
  // The folder did not exist before, so this is the mode Ensure gave it.
  EXPECT_EQ(ModeOf(dir_.path() + "/run"), 0700);
  EXPECT_EQ(ModeOf(log_), 0600);
  std::string log = Log();
  // Nothing of this process but the three standard descriptors reached it.
  EXPECT_NE(log.find("\nfds: 0 1 2\n"), std::string::npos) << log;
  // Shows that the host saw the entry Ensure adds for a piped standard input; the relaunch test
  // checks that the line is absent.
  EXPECT_NE(log.find("\nwaits 1\n"), std::string::npos) << log;
  joined.release();
  // The host outlives the call that started it and the lease.
  EXPECT_EQ(::kill(pid, 0), 0);
}

TEST_F(EnsureTest, AnOwnScopeGoesThroughSystemdRunOnlyWhereAUserManagerRuns) {
  // A stand-in systemd-run that notes its arguments and runs what follows "--" in its place.
  const std::string bin = dir_.path() + "/bin";
  const std::string noted = dir_.path() + "/systemd-run.args";
  base::MakeDirs(bin, 0700);
  // The script gets by with shell builtins, because PATH holds nothing but this folder when it
  // runs.
  base::WriteFileAtomic(bin + "/systemd-run",
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$@\" > " +
                            noted +
                            "\n"
                            "while [ \"$1\" != -- ]; do shift; done\n"
                            "shift\n"
                            "exec \"$@\"\n",
                        0700);
  const std::string managed = dir_.path() + "/managed";
  base::MakeDirs(managed + "/systemd", 0700);
  // A plain empty file is enough: ScopePrefix checks that the path exists and does not connect to
  // it.
  base::WriteFileAtomic(managed + "/systemd/private", "", 0600);
  struct Case {
    std::vector<std::string> env;
    bool scoped;
  };
  const Case cases[] = {
      {{"PATH=" + bin, "XDG_RUNTIME_DIR=" + managed}, true},
      {{"PATH=" + bin, "XDG_RUNTIME_DIR=" + dir_.path()}, false},  // no user manager
      {{"PATH=" + bin}, false},
      {{"PATH=" + dir_.path(), "XDG_RUNTIME_DIR=" + managed}, false},  // no systemd-run
  };
  // Both files are removed first, so what is found afterwards was written in this round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    ::unlink(noted.c_str());
    ::unlink(pidfile_.c_str());
    Host({"--mode=answer"});
    opts_.OwnScope = true;
    opts_.Env = c.env;
    Joined joined = Ensure(base::Context(), opts_);
    EXPECT_EQ(joined.client.Token(), "tk");
    pid_t pid = WaitPid();
    ASSERT_GT(pid, 0);
    // Holds in the scoped case too, since exec keeps the process that was spawned and with it the
    // pid and the session.
    EXPECT_EQ(::getsid(pid), pid);
    if (c.scoped) {
      std::string args = base::ReadFile(noted);
      // The order matters: the options, then "--", then the program with its own arguments.
      EXPECT_TRUE(args.starts_with("--user\n--scope\n--quiet\n--collect\n--\n" +
                                   std::string(FAKE_HOST) + "\nserve\n--socket=" + socket_))
          << args;
    } else {
      EXPECT_FALSE(Exists(noted));
    }
    joined.release();
    ::kill(-pid, SIGKILL);
    // The next round uses the same socket path, so this host has to be gone before it begins.
    EXPECT_TRUE(Ended(pid));
  }
}

TEST_F(EnsureTest, ExtraEntriesReachTheHostsEnvironmentOnly) {
  Host({"--mode=answer"});
  opts_.Env = {"QUAV_HOST_SOMETHING_SECRET=s3cret"};
  Joined joined = Ensure(base::Context(), opts_);
  pid_t pid = WaitPid();
  ASSERT_GT(pid, 0);
  std::string environ = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  // The length 34 is 26 for the name, 1 for '=', 6 for the value and 1 for the NUL that ends an
  // entry in /proc; without it a longer value would match too.
  EXPECT_NE(environ.find(std::string("QUAV_HOST_SOMETHING_SECRET=s3cret\0", 34)),
            std::string::npos);
  // Command lines can be read by other users by default on Linux, which is why the value must not
  // appear there.
  EXPECT_EQ(base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("s3cret"),
            std::string::npos);
  joined.release();
}

TEST_F(EnsureTest, RefusesToStartATestBinary) {
  // The mixed case shows that the suffix is compared in lower case.
  for (const char* name : {"quav.test", "QUAV.TEST.EXE", "daemon.Test"}) {
    opts_.Exe = dir_.path() + "/" + name;
    EXPECT_EQ(base::FailureText([&] { Ensure(base::Context(), opts_); }),
              "daemon: refusing to start a host from a test binary")
        << name;
  }
  // The refusal comes before the socket's folder is made.
  EXPECT_FALSE(Exists(dir_.path() + "/run"));
}

TEST_F(EnsureTest, AnUnopenableLogFailsBeforeAnythingStarts) {
  // Opening a folder for writing fails, even for root, which a permission bit would not ensure.
  base::MakeDirs(log_);  // a folder where the log should be
  Host({"--mode=answer"});
  std::string text = base::FailureText([&] { Ensure(base::Context(), opts_); });
  EXPECT_TRUE(text.starts_with("daemon: host log " + log_ + ": ")) << text;
  // The log is opened before the spawn, so no host can have written its pid.
  EXPECT_EQ(Pid(), 0);
}

TEST_F(EnsureTest, AHostThatStopsAsItStartsIsQuotedFromItsOwnOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> says;
    std::string quoted;
  } cases[] = {
      {"last line",
       {"--say=starting", "--say=quav: the data folder is locked"},
       "the data folder is locked"},
      {"blank lines", {"--say=", "--say=   "}, "it wrote nothing"},
      {"long line", {"--say=quav: " + std::string(600, 'x')}, std::string(500, 'x') + "\u2026"},
  };
  base::MakeDirs(dir_.path() + "/data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What earlier hosts wrote is never quoted.
    base::WriteFileAtomic(log_, "quav: an older host's last words\n");
    ::unlink(pidfile_.c_str());
    // --quiet leaves the --say lines as the host's output; otherwise the blank case would quote
    // one of its usual lines.
    std::vector<std::string> args = {"--mode=exit", "--quiet"};
    args.insert(args.end(), c.says.begin(), c.says.end());
    Host(args);
    // No other host will come, so the grace period is cut to keep each round short.
    opts_.Times.AfterExit = 50ms;
    EXPECT_EQ(base::FailureText([&] { Ensure(base::Context(), opts_); }),
              "daemon: the host stopped as it started: " + c.quoted + " (its log: " + log_ + ")");
  }
}

TEST_F(EnsureTest, TheLimitPassingAfterTheHostExitedNamesTheSocketAndTheLog) {
  Host({"--mode=exit"});
  opts_.Within = 500ms;
  // Far beyond the 500 ms limit, so the limit passes first and the other failure text is reached.
  opts_.Times.AfterExit = 20s;
  EXPECT_EQ(base::FailureText([&] { Ensure(base::Context(), opts_); }),
            "daemon: no host answered on " + socket_ + " within 500ms; see " + log_);
}

TEST_F(EnsureTest, AnotherHostTakingTheSocketAfterTheStartedOneExitedIsJoined) {
  base::MakeDirs(dir_.path() + "/run");
  // This one begins to listen only once the started one has written its pid and gone.
  FakeHost other(socket_, "answer", "other", {"--when-file=" + pidfile_}, false);
  Host({"--mode=exit"});
  // The started host is gone by the time the other one listens; only the polling during the 5 s
  // grace period finds it.
  Joined joined = Ensure(base::Context(), opts_);
  EXPECT_TRUE(other.Expect("lease granted other"));
  joined.release();
}

TEST_F(EnsureTest, TheWaitingNoticeComesOnceAndTheHostIsJoinedWhenItAnswers) {
  const std::string go = dir_.path() + "/go";
  Host({"--mode=answer", "--quiet", "--when-file=" + go});
  Notices notices;
  opts_.Times.Notice = 20ms;
  // The default of 120 s is what the notice prints as 2m0s.
  opts_.Within = base::Duration::zero();  // the default limit
  // The host waits for this file, so it cannot answer before the notice was written, and the order
  // of events is fixed.
  opts_.Out = notices.Writer([&] { base::WriteFileAtomic(go, ""); });
  Joined joined = Ensure(base::Context(), opts_);
  EXPECT_EQ(notices.Lines(),
            std::vector<std::string>{"quav: waiting for the host to start, at most 2m0s "
                                     "(host.start_within); it has written nothing yet (its log: " +
                                     log_ + ")\n"});
  joined.release();
}

TEST_F(EnsureTest, AHostThatNeverAnswersIsStoppedAfterItsStarterStopsWaiting) {
  Host({"--mode=hang", "--quiet", "--say=quav: still loading"});
  Notices notices;
  opts_.Out = notices.Writer();
  opts_.Within = 100ms;  // not above the notice's 3 s: no notice
  // The host is asked to end by the closed pipe at 100 ms and killed about 100 ms after that.
  opts_.Times.Kill = 100ms;
  std::string text = base::FailureText([&] { Ensure(base::Context(), opts_); });
  EXPECT_EQ(text, "daemon: the host did not answer on " + socket_ +
                      " within 100ms (host.start_within) while it still ran, so it was stopped; "
                      "it last wrote: still loading (its log: " +
                      log_ + ")");
  EXPECT_TRUE(notices.Lines().empty());
  pid_t pid = Pid();
  ASSERT_GT(pid, 0);
  // Checked without waiting: Ensure throws only after the watch has reaped the host.
  EXPECT_TRUE(Gone(pid));
}

TEST_F(EnsureTest, AHostThatAnswersOnceItsStarterStopsWaitingIsJoined) {
  Host({"--mode=after-stdin"});
  // At this limit Ensure closes the pipe, and that is what this host waits for. It is joined in
  // the second loop, within the 5 s left before the kill.
  opts_.Within = 100ms;
  Joined joined = Ensure(base::Context(), opts_);
  EXPECT_NE(Log().find("\nstdin ended\n"), std::string::npos);
  joined.release();
}

TEST_F(EnsureTest, TheCallerGivingUpLeavesTheHostRunning) {
  Host({"--mode=answer", "--when-file=" + dir_.path() + "/never"});
  std::stop_source stop;
  opts_.Times.Notice = 10ms;
  Notices notices;
  // Stopping from within the notice guarantees that the host was started and that Ensure is in its
  // waiting loop.
  opts_.Out = notices.Writer([&] { stop.request_stop(); });
  std::exception_ptr e = base::Thrown([&] { Ensure(base::Context(stop.get_token()), opts_); });
  EXPECT_EQ(base::TextOf(e), "daemon: stopped waiting for the host to start: context canceled");
  // The cancellation is found through the attached cause, since the error itself carries a text of
  // its own.
  EXPECT_TRUE(base::Is(e, base::ErrCanceled));
  // The caller may give up before the host has written its pid.
  pid_t pid = WaitPid();
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
}

// A prepared release whose folder is gone: the install stays, and the host starts from it.
class GoneRelease : public Installs {
 public:
  std::string Stable(const std::string& exe, const std::string&,
                     const std::string&) const override {
    // One made-up path leads to the fake host, so a test can tell whether the lookup was used.
    return exe == "/opt/quav/bin/quav" ? FAKE_HOST : exe;
  }
  std::unique_ptr<Install> Find(const std::string& exe, const std::string&,
                                const std::string&) const override {
    struct Missing : Install {
      void Switch() override { throw base::Error("install: release 1.2.3 is missing its folder"); }
    };
    if (exe != "/opt/quav/bin/quav") throw base::Error("not installed");
    return std::make_unique<Missing>();
  }
};

TEST_F(EnsureTest, AFailedSwitchIsNoticedAndTheCurrentReleaseStarts) {
  GoneRelease installs;
  opts_.Lookups = &installs;
  opts_.Exe = "/opt/quav/bin/quav";
  opts_.SwitchPrepared = true;
  Notices notices;
  opts_.Out = notices.Writer();
  Host({"--mode=answer"});
  Joined joined = Ensure(base::Context(), opts_);
  EXPECT_EQ(notices.Lines(),
            std::vector<std::string>{"quav: the prepared release was left for the next start: "
                                     "install: release 1.2.3 is missing its folder\n"});
  joined.release();

  // Not installed: the program itself, without a word.
  opts_.Exe = "/elsewhere/quav";
  // Find throws for this path, so the program comes back as given and no notice is added.
  EXPECT_EQ(SwitchBeforeStart(opts_), "/elsewhere/quav");
  opts_.SwitchPrepared = false;
  opts_.Exe = "/opt/quav/bin/quav";
  // Without SwitchPrepared the failing Switch is not called, which the unchanged count of one
  // notice below confirms.
  EXPECT_EQ(StartExe(opts_), FAKE_HOST);
  EXPECT_EQ(notices.Lines().size(), 1u);
}

TEST(LastLineTest, QuotesTheLastLineBeyondTheOffset) {
  base::TempDir dir;
  const std::string log = dir.path() + "/daemon.log";
  const std::string old = "quav: older\n";
  struct Case {
    const char* name;
    std::string added;
    std::string want;
  } cases[] = {
      {"nothing new", "", "it wrote nothing"},
      {"blank lines", "\n  \n\t\n", "it wrote nothing"},
      {"last of several", "one\ntwo  \n\n", "two"},
      {"prefix dropped", "quav: listen: address in use\n", "listen: address in use"},
      {"exactly 500", std::string(500, 'y'), std::string(500, 'y')},
      {"cut", std::string(600, 'y') + "\n", std::string(500, 'y') + "\u2026"},
  };
  for (const Case& c : cases) {
    // The older text is 12 bytes long, so reading starts at offset 12, right after its newline.
    // With nothing added that is the end of the file.
    base::WriteFileAtomic(log, old + c.added);
    EXPECT_EQ(LastLine(log, static_cast<int64_t>(old.size())), c.want) << c.name;
  }
  EXPECT_EQ(LastLine(dir.path() + "/none.log", 0), "its log cannot be read");
}

TEST(RelaunchTest, StartsDetachedAndLeavesNoZombie) {
  base::TempDir dir;
  const std::string log = dir.path() + "/daemon.log";
  const std::string pidfile = dir.path() + "/pid";
  Relaunch(FAKE_HOST, "1.0", dir.path(),
           {"serve", "--mode=exit", "--pidfile=" + pidfile, "--say=again"}, log);
  // The stand-in writes its pid and exits at once; it is reaped without anyone here waiting.
  pid_t pid = 0;
  for (int i = 0; i < 2000 && pid == 0; ++i) {
    try {
      pid = static_cast<pid_t>(std::stol(base::ReadFile(pidfile)));
    } catch (const std::exception&) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_GT(pid, 0);
  // An unreaped child would keep its /proc entry, so this passes only once the watch has waited
  // for it.
  for (int i = 0; i < 2000 && !Gone(pid); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Gone(pid));
  std::string out = base::ReadFile(log);
  EXPECT_NE(out.find("\nagain\n"), std::string::npos) << out;
  // Relaunch adds no entry about standard input, unlike Ensure.
  EXPECT_EQ(out.find("waits"), std::string::npos) << out;
  EXPECT_NE(out.find("\nfds: 0 1 2\n"), std::string::npos) << out;
}

TEST(RelaunchTest, RefusesTestBinariesAndAMissingLogFolder) {
  base::TempDir dir;
  EXPECT_EQ(
      base::FailureText([&] { Relaunch(dir.path() + "/x.test", "", "", {}, dir.path() + "/log"); }),
      "daemon: refusing to start a host from a test binary");
  // Relaunch does not make the folder, and opening the log fails before anything is spawned.
  std::string text =
      base::FailureText([&] { Relaunch(FAKE_HOST, "", "", {}, dir.path() + "/no/daemon.log"); });
  EXPECT_TRUE(text.starts_with("daemon: host log " + dir.path() + "/no/daemon.log: ")) << text;
}

// The record of where a host serves is removed only by the host that wrote it: another that
// started since keeps its own. A record that does not read as one is none.
TEST(ServedAtTest, OnlyItsOwnHostRemovesTheRecord) {
  base::TempDir dir;
  const std::string config = dir.path() + "/conf";
  // Not even the folder exists yet, and that too reads as no record.
  EXPECT_EQ(ReadServedAt(config), std::nullopt);
  const ServedAt first{.pid = 100, .socket = "/run/a.sock", .data_dir = "/srv/a"};
  const ServedAt second{.pid = 200, .socket = "/run/b.sock", .data_dir = "/srv/b"};
  KeepServedAt(config, first);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  KeepServedAt(config, second);
  // The kept record has pid 200, not 100, so it stays.
  DropServedAt(config, first);
  std::optional<ServedAt> kept = ReadServedAt(config);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pid, 200);
  EXPECT_EQ(kept->socket, "/run/b.sock");
  EXPECT_EQ(kept->data_dir, "/srv/b");
  DropServedAt(config, second);
  EXPECT_EQ(ReadServedAt(config), std::nullopt);

  // Valid JSON, but a pid given as text does not decode into a number, and the failure reads as no
  // record.
  base::WriteFileAtomic(config + "/" + std::string(kServedAtName), "{\"pid\": \"x\"}");
  EXPECT_EQ(ReadServedAt(config), std::nullopt);
}

}  // namespace
}  // namespace quav::daemon
