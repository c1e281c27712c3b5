#include "app/cmd/quav/serve.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stop_token>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/cmd/quav/connect.h"
#include "app/cmd/quav/testdata/hosting_testing.h"
#include "app/conf/conf.h"
#include "app/daemon/join.h"
#include "app/daemon/serve.h"
#include "app/internal/platform/proc_testutil.h"
#include "app/internal/platform/process.h"
#include "app/ui/cli/language.h"
#include "base/build_tree_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "server/pkg/settings/settings.h"

namespace quav::cmd {
namespace {

using testing::HostFolders;
using testing::NoVariables;

// A stream that one thread writes and another waits on for a text.
class Said : public std::streambuf {
 public:
  // Waits until the text holds `part`; false after 20 s.
  bool Await(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return text_.find(part) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;  // guards text_
  std::condition_variable cv_;
  std::string text_;
};

TEST(RelaunchOnLeave, StartsAgainOrSaysWhyNotAndFailsWhenTheStartFails) {
  base::TempDir dir;
  const std::string log = dir.path() + "/daemon.log";
  const std::string missing = dir.path() + "/no-such-quav";
  const std::string socket = dir.path() + "/quav.sock";
  struct Case {
    leaveMarks marks;
    std::string start_path;
    int code;
    std::string said;  // what the line begins with; empty: nothing is said
    std::string tail;  // what it ends with
  };
  const Case cases[] = {
      {{}, missing, 0, ""},
      // Where the host went: the process that serves in its place.
      {{.restart = true},
       FAKE_HOST,
       0,
       "quav: the host left to restart and goes on in the background as process ",
       ", serving " + socket + "; its output goes to " + log + "\n"},
      {{.restart = true},
       missing,
       7,
       "quav: the host left to restart and could not start again: daemon: start " + missing},
      {{.ownerSwitch = true},
       "",
       0,
       "quav: the host left to switch accounts; the next UI starts it again\n"},
      {{.ownerSwitch = true},
       missing,
       7,
       "quav: the host left to switch accounts and could not start again: "},
      // Not installed: nothing is started, so the missing program is never tried.
      {{.update = true},
       missing,
       0,
       "quav: the host left for an update that did not install; the next UI starts it again\n"},
      {{.update = true, .installed = true},
       missing,
       7,
       "quav: the host left for an update and could not start again: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    relaunchSpec spec;
    spec.StartPath = c.start_path;
    spec.Args = {"serve", "--mode=exit"};
    spec.Log = log;
    spec.Socket = socket;
    std::ostringstream err;
    EXPECT_EQ(relaunchOnLeave(c.marks, spec, err), c.code);
    if (c.said.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_TRUE(err.str().starts_with(c.said)) << err.str();
      EXPECT_TRUE(err.str().ends_with(c.tail)) << err.str();
    }
  }
}

// The line of a graceful end that ran out names every request it still answered, and how each
// held it, in the person's language.
TEST(SayRanOut, NamesTheWaitAndEveryRequestStillAnswered) {
  using Held = daemon::GracefulEndRanOut::Held;
  struct Case {
    std::string lang;
    std::vector<Held> held;
    std::string said;
  };
  const Case cases[] = {
      {"C",
       {},
       "quav: the graceful end of the host's servers ran out after 30s; the host left without "
       "waiting longer\n"},
      {"C",
       {{"GET /a", true}, {"POST /b", false}},
       "quav: the graceful end of the host's servers ran out after 30s with GET /a (its client "
       "stopped reading the answer), POST /b (its handler still at work) still being answered; the "
       "host left without finishing it\n"},
      {"zh_CN.UTF-8",
       {{"GET /a", true}, {"POST /b", false}},
       "quav: 主机服务的从容结束在 30s 后超时，GET /a（它的客户端不再读取回答）、POST "
       "/b（它的处理仍在进行） 仍在回答中；主机没有等它完成就退出了\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    cli::commandLanguage lang(c.lang);
    EXPECT_EQ(sayRanOut(daemon::GracefulEndRanOut(std::chrono::seconds(30), c.held)), c.said);
  }
}

TEST(UIStopsWaiting, FiresWhenThePipeEndsAndOnlyForAPipe) {
  platform::Pipe p = platform::MakePipe();
  std::unique_ptr<stdinWatch> watch = uiStopsWaiting(p.read.get());
  ASSERT_TRUE(watch);
  ASSERT_EQ(base::WriteAll(p.write.get(), "what a starter might write\n"), 0);
  EXPECT_FALSE(watch->signal()->Notified());  // its writer still waits
  p.write.Reset();
  EXPECT_TRUE(watch->signal()->Wait(base::Context().WithTimeout(std::chrono::seconds(20))));

  // A watch that goes while the starter still waits ends its task without firing.
  platform::Pipe held = platform::MakePipe();
  auto gone = uiStopsWaiting(held.read.get());
  std::shared_ptr<const base::Signal> signal = gone->signal();
  gone.reset();
  EXPECT_FALSE(signal->Notified());

  base::Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(uiStopsWaiting(none.get()));
}

// The first line names the UIs of a build that has them; this build has no page or desktop
// window, and its last line says where such a host comes from, by the program as this terminal
// runs it.
TEST(SayHostRuns, NamesHowTheRunningHostStops) {
  const std::string head =
      "quav: a host is already running for this device: another quav serve, or one an open UI (a "
      "workbench page, quav desktop) started, which ";
  auto here = [](const std::string& program) {
    return "quav: this build has no workbench page or desktop window: such a host was started "
           "by a quav command, and " +
           program + " host status says how many UIs hold it open\n";
  };
  std::ostringstream err;
  EXPECT_EQ(sayHostRuns(err, base::Duration(0)), 7);
  EXPECT_EQ(err.str(), head +
                           "stays until it is stopped; stop it (quav host stop), then run quav "
                           "serve again\n" +
                           here("quav"));
  err.str("");
  sayHostRuns(err, 90 * base::kSecond);
  EXPECT_EQ(err.str(), head +
                           "stops 1m30s after its last UI closes; close it, then run quav serve "
                           "again\n" +
                           here("quav"));
  // Where quav is not this terminal's, the commands as it runs them follow.
  err.str("");
  sayHostRuns(err, base::Duration(0), {"build/release/bin/quav", "make run"});
  EXPECT_EQ(err.str(), head +
                           "stays until it is stopped; stop it (quav host stop), then run quav "
                           "serve again\nquav: in this terminal: build/release/bin/quav host "
                           "stop, then make run\n" +
                           here("build/release/bin/quav"));
  err.str("");
  sayHostRuns(err, 90 * base::kSecond, {"/opt/q/quav", "/opt/q/quav serve"});
  EXPECT_THAT(err.str(),
              ::testing::EndsWith("\nquav: in this terminal, once it has stopped: /opt/q/quav "
                                  "serve\n" +
                                  here("/opt/q/quav")));
  err.str("");
  cli::commandLanguage zh("zh_CN.UTF-8");
  sayHostRuns(err, base::Duration(0));
  EXPECT_THAT(err.str(),
              ::testing::EndsWith("\nquav: 这个版本没有工作台页面和桌面窗口：这样的主机是某个 quav "
                                  "命令启动的；quav host status 会显示有多少界面让它保持运行\n"));
}

// The role run in this process while another host of this process holds the store.
class HeldStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Hosts> Run(std::ostream& err, EnvLookup lookup = NoVariables()) {
    Reaching r;
    r.Context = base::Context(stop_.get_token());
    r.Lookup = std::move(lookup);
    r.Stderr = &err;
    r.Version = "v0.0.100+test";
    return std::make_unique<Hosts>(std::move(r));
  }
  // Holds the store the way a command of another run would: a host composed for it.
  void Hold(cli::Global g) {
    std::ostringstream quiet;
    composed c = Run(quiet)->composeHost(g, false);
    ASSERT_FALSE(c.error) << base::TextOf(c.error);
    holder_ = c.host;
  }
  std::string Waiting() const {
    return "quav: another quav process holds " + folders_.data() +
           "; waiting for it to let go, at most ";
  }

  HostFolders folders_;
  std::stop_source stop_;
  std::shared_ptr<ComposedHost> holder_;
};

TEST_F(HeldStoreTest, AHostAUIStartedWaitsForTheStoreAndEndsAsItsWaitEnds) {
  enum class Then { kLetGo, kInterrupt, kStarterLeaves, kNothing };
  struct Case {
    const char* name;
    Then then;
    int code;
    std::string last;  // what it says last
  };
  const Case cases[] = {
      // A host a UI started runs apart from any terminal: quav host stop ends it, and its log
      // says what ended it.
      {"let go", Then::kLetGo, 0,
       "; stop with quav host stop\nquav: the host left: its process was interrupted or told to "
       "end\n"},
      {"interrupted", Then::kInterrupt, 130,
       "quav: interrupted while another quav process held " + folders_.data() + "\n"},
      {"starter leaves", Then::kStarterLeaves, 0,
       "quav: the UI that started this host no longer waits for it; leaving\n"},
      {"limit", Then::kNothing, 7,
       "quav: another quav process holds " + folders_.data() +
           " and has not let go of it in 1s (host.start_within)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_ = std::stop_source();
    cli::Global g = folders_.global();
    g.ConfFlags["host-start-within"] = c.then == Then::kNothing ? "1s" : "1m";
    Hold(g);
    platform::Pipe starter = platform::MakePipe();
    Said said;
    std::ostream err(&said);
    auto waits = [](std::string_view name) -> std::optional<std::string> {
      if (name == "QUAV_UI_WAITS_ON_STDIN") return "1";
      return std::nullopt;
    };
    std::unique_ptr<Hosts> hosts = Run(err, waits);
    serveRun run;
    run.Args = {"serve", "--started-by-ui"};
    run.Stdin = starter.read.get();
    int code = -1;
    std::thread role([&] { code = serveRole(*hosts, run, g, base::Duration(0), true); });
    EXPECT_TRUE(said.Await(Waiting())) << said.text();
    switch (c.then) {
      case Then::kLetGo:
        holder_->Close();
        EXPECT_TRUE(said.Await("quav: serving device ")) << said.text();
        stop_.request_stop();
        break;
      case Then::kInterrupt:
        stop_.request_stop();
        break;
      case Then::kStarterLeaves:
        starter.write.Reset();
        break;
      case Then::kNothing:
        break;
    }
    role.join();
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(said.text().ends_with(c.last)) << said.text();
    holder_.reset();
  }
}

TEST_F(HeldStoreTest, WithoutAUIOrAGraceItDoesNotWait) {
  cli::Global g = folders_.global();
  Hold(g);
  Said said;
  std::ostream err(&said);
  serveRun run;
  // Not started by a UI: the starter's mark is taken out of the environment all the same.
  ::setenv("QUAV_UI_WAITS_ON_STDIN", "1", 1);
  EXPECT_EQ(serveRole(*Run(err, ProcessEnv), run, g, base::Duration(0), false), 7);
  EXPECT_EQ(std::getenv("QUAV_UI_WAITS_ON_STDIN"), nullptr);
  EXPECT_EQ(said.text(), "quav: another quav process holds " + folders_.data() +
                             "; wait for it, or run quav serve so commands share one host\n");
}

// What a resident host reads once, as loaded, it runs with until it restarts: each such setting of
// every module is declared to wait for one, so that what config says of it is what the host does.
// Every other setting it reads at each use, as the folder says it then.
TEST_F(HeldStoreTest, AResidentHostReadsOnceOnlyWhatWaitsForARestart) {
  std::ostringstream quiet;
  composed c = Run(quiet)->composeHost(folders_.global(), true);
  ASSERT_FALSE(c.error) << base::TextOf(c.error);
  std::set<std::string> waits;
  for (const auto& m : settingsModules()) {
    for (const settings::Field& f : m->Fields) {
      if (f.Restart) waits.insert(f.Name());
    }
  }
  const std::vector<std::string> read = c.config->ReadAsLoaded();
  EXPECT_THAT(read, ::testing::Contains("host.data_dir")) << "the host's start is read";
  std::vector<std::string> kept;
  for (const std::string& name : read) {
    if (!waits.contains(name)) kept.push_back(name);
  }
  EXPECT_THAT(kept, ::testing::IsEmpty()) << "read once, though not declared to wait";
}

// The program itself, serving in the background of a test.
class ServeProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> Serve() {
    std::vector<std::string> argv = {QUAV_BIN, "serve"};
    for (const auto& [name, value] : folders_.flags()) {
      argv.push_back("--" + name);
      argv.push_back(value);
    }
    return argv;
  }
  // Runs the program to its end; what it wrote and its exit code.
  std::pair<std::string, int> Quav(const std::vector<std::string>& argv,
                                   const std::string& env = "") {
    std::string cmd = env;
    for (const std::string& a : argv) cmd += " '" + a + "'";
    cmd += " 2>&1 </dev/null";
    return testing::RunShell(cmd);
  }

  // The program started in a group of its own, what it writes read as the test asks for it.
  class Started {
   public:
    explicit Started(const std::vector<std::string>& argv) {
      platform::Pipe out = platform::MakePipe();
      base::Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      platform::SpawnSpec spec;
      spec.path = QUAV_BIN;
      spec.argv = argv;
      spec.env = platform::Environ();
      spec.fds = {{0, none.get()}, {1, out.write.get()}, {2, out.write.get()}};
      process_ = platform::GroupProcess::Spawn(spec);
      read_ = std::move(out.read);
    }
    // Reads until what it wrote holds the part; false once its output ended without it.
    bool Saw(const std::string& part) {
      while (said_.find(part) == std::string::npos) {
        if (!More()) return false;
      }
      return true;
    }
    // What it wrote so far.
    const std::string& said() const { return said_; }
    platform::GroupProcess& process() { return *process_; }

   private:
    bool More() {
      char buf[512];
      ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n <= 0) return false;
      said_.append(buf, static_cast<size_t>(n));
      return true;
    }

    std::unique_ptr<platform::GroupProcess> process_;
    base::Fd read_;
    std::string said_;
  };

  HostFolders folders_;
};

TEST_F(ServeProgramTest, ASecondServeSaysThatAHostRuns) {
  platform::Pipe out = platform::MakePipe();
  base::Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  platform::SpawnSpec spec;
  spec.path = QUAV_BIN;
  spec.argv = Serve();
  spec.env = platform::Environ();
  spec.fds = {{0, none.get()}, {1, out.write.get()}, {2, out.write.get()}};
  std::unique_ptr<platform::GroupProcess> first = platform::GroupProcess::Spawn(spec);
  out.write.Reset();
  std::string said;
  auto saw = [&](const std::string& part) {
    char buf[512];
    while (said.find(part) == std::string::npos) {
      ssize_t n = ::read(out.read.get(), buf, sizeof buf);
      if (n <= 0) return false;
      said.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(saw("; stop with Ctrl-C\n")) << said;
  EXPECT_TRUE(said.starts_with("quav: serving device ")) << said;
  EXPECT_NE(said.find(" on " + folders_.socket() + "; stop"), std::string::npos) << said;

  struct Case {
    std::string env;
    int code;
    std::string said;
  };
  const std::string program = QUAV_BIN;
  const std::string bin = program.substr(0, program.rfind('/'));
  const std::string build = bin.substr(0, bin.rfind('/'));
  const std::string runs =
      "quav: a host is already running for this device: another quav serve, or one an open UI "
      "(a workbench page, quav desktop) started, which stays until it is stopped; stop it (quav "
      "host stop), then run quav serve again\n";
  const std::string english = "LC_ALL= LC_MESSAGES= LANG=C.UTF-8";
  // Where the host came from in this build, which shows no page, by the program as the terminal
  // runs it.
  auto here = [](const std::string& quav) {
    return "quav: this build has no workbench page or desktop window: such a host was started "
           "by a quav command, and " +
           quav + " host status says how many UIs hold it open\n";
  };
  const Case cases[] = {
      // quav on the search path is this program: the commands as they stand.
      {"env -u MAKELEVEL " + english + " PATH='" + bin + ":/usr/bin:/bin'", 7, runs + here("quav")},
      // Not on it: the same, by the program's path.
      {"env -u MAKELEVEL " + english + " PATH=/usr/bin:/bin", 7,
       runs + "quav: in this terminal: " + program + " host stop, then " + program + " serve\n" +
           here(program)},
      // make run from a checkout: the program's path from there, and make run again.
      {"cd '" + build + "' && env MAKELEVEL=1 " + english + " PATH=/usr/bin:/bin", 7,
       runs + "quav: in this terminal: bin/quav host stop, then make run\n" + here("bin/quav")},
      {"cd '" + build +
           "' && env MAKELEVEL=1 LC_ALL= LC_MESSAGES= LANG=zh_CN.UTF-8 PATH=/usr/bin:/bin",
       7,
       "quav: 本设备已有主机在运行：另一个 quav serve，或由打开的界面（工作台页面、quav desktop）"
       "启动的主机，它会一直运行到被停止为止；请停止它（quav host stop），然后再运行 quav serve\n"
       "quav: 在这个终端里：bin/quav host stop，然后 make run\n"
       "quav: 这个版本没有工作台页面和桌面窗口：这样的主机是某个 quav 命令启动的；bin/quav host "
       "status 会显示有多少界面让它保持运行\n"},
      {"env QUAV_STARTED_BY=service " + english, 0,
       "quav: a host is already running for this device; the service starts none\n"},
  };
  for (const Case& c : cases) {
    auto [text, code] = Quav(Serve(), c.env);
    EXPECT_EQ(code, c.code) << c.env;
    EXPECT_EQ(text, c.said) << c.env;
  }

  // Ctrl-C or SIGTERM ends it cleanly.
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_EQ(first->Wait(), 0);
}

// A host of another data folder given a serving host's socket refuses to start and leaves that
// socket and its token as they are, so the serving host's commands still reach it; once the
// serving host was killed, the socket it left behind is taken.
TEST_F(ServeProgramTest, AnotherDataFolderRefusesTheSocketOfAHostThatServes) {
  const std::string socket = folders_.socket();
  Started first(Serve());
  ASSERT_TRUE(first.Saw("; stop with Ctrl-C\n")) << first.said();
  const std::string token = base::ReadFile(socket + ".token");

  HostFolders other_folders;
  std::vector<std::string> other = {QUAV_BIN, "serve"};
  for (auto [name, value] : other_folders.flags()) {
    if (name == "socket") value = socket;
    other.push_back("--" + name);
    other.push_back(value);
  }
  {
    Started second(other);
    ASSERT_FALSE(second.Saw("; stop with Ctrl-C\n"))
        << "the second host served on the first one's socket";
    EXPECT_EQ(second.said(), "quav: daemon: another host serves on " + socket +
                                 "; stop it, or give this host a socket of its own "
                                 "(host.socket)\n");
    EXPECT_EQ(second.process().Wait(), 7);
  }
  EXPECT_EQ(base::ReadFile(socket + ".token"), token);
  {
    daemon::Joined joined = daemon::Join(base::Context().WithTimeout(std::chrono::seconds(20)),
                                         socket, daemon::kLeasePath);
    joined.release();
  }

  ASSERT_EQ(::kill(first.process().pid(), SIGKILL), 0);
  first.process().Wait();
  ASSERT_TRUE(std::filesystem::exists(socket)) << "a killed host leaves its socket behind";
  Started after(other);
  ASSERT_TRUE(after.Saw("; stop with Ctrl-C\n")) << after.said();
  EXPECT_NE(base::ReadFile(socket + ".token"), token);
  ASSERT_EQ(::kill(after.process().pid(), SIGTERM), 0);
  EXPECT_EQ(after.process().Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace quav::cmd
