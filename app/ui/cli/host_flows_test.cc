#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <streambuf>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/recording_testing.h"
#include "app/ui/cli/command.h"
#include "app/ui/cli/env.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/language.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/signal.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/host.h"

namespace quav::cli {
namespace {

std::string Refusal(api::Code code, std::string message) {
  api::ErrorResponse envelope;
  envelope.Error = std::make_shared<api::Error>();
  envelope.Error->Code = code;
  envelope.Error->Message = std::move(message);
  return api::ToJSON(envelope);
}

// A host's status: its working sessions (none: not reported), its live runs and whether it
// can restart itself (none: not reported).
struct StatusOf {
  StatusOf(std::optional<int32_t> w, int32_t l = 0, std::optional<bool> c = std::nullopt)
      : working(w), live(l), can_restart(c) {}
  std::optional<int32_t> working;
  int32_t live;
  std::optional<bool> can_restart;
};

std::string Status(const StatusOf& s) {
  api::GetHostStatusResult r;
  r.Status = std::make_shared<api::HostStatus>();
  r.Status->Version = "1.4.0";
  r.Status->Mode = api::HostMode::RESIDENT;
  r.Status->Services.emplace();
  r.Status->WorkingSessions = s.working;
  r.Status->LiveRuntimes = s.live;
  r.Status->CanRestart = s.can_restart;
  return api::ToJSON(r);
}

std::string Stopped(int32_t runs) {
  api::StopHostResult r;
  r.Runs = runs;
  return api::ToJSON(r);
}

// A host in this process that answers from a script, and the environment of one command line
// whose Join reaches it.
class HostFlowsTest : public ::testing::Test {
 protected:
  std::shared_ptr<client::testing::Recorder> host_ = std::make_shared<client::testing::Recorder>();
  std::ostringstream out_, err_;
  std::istringstream in_;
  int joins_ = 0, releases_ = 0;
  bool resident_ = true;
  Env env_;
  Global global_;

  void SetUp() override {
    env_.Stdout = &out_;
    env_.Stderr = &err_;
    env_.Stdin = &in_;
    env_.Join = [this](const Global&) {
      ++joins_;
      Conn c;
      c.Client = std::make_shared<client::Client>(client::Client::NewInProcess(host_));
      c.Release = [this] { ++releases_; };
      c.Resident = resident_;
      c.Leased = true;
      return c;
    };
    env_.Connect = [](const Global&) -> Conn {
      ADD_FAILURE() << "a host was started";
      throw base::Error("started");
    };
  }

  outcome Run(bool restart, std::vector<std::string> args = {}, flagMap flags = {}) {
    return restart ? runHostRestart(args, flags, global_, env_)
                   : runHostStop(args, flags, global_, env_);
  }

  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    for (const auto& r : host_->Requests()) sent.push_back(r.method + " " + r.target);
    return sent;
  }
};

std::string Text(const outcome& o) { return o.err ? base::TextOf(o.err) : ""; }

TEST_F(HostFlowsTest, WithNoHostRunningItSaysSoAndStartsNone) {
  env_.Join = [](const Global&) -> Conn { throw base::Error(ErrNoHostRuns); };
  for (bool restart : {false, true}) {
    err_.str("");
    outcome o = Run(restart);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(Text(o), "");
    EXPECT_EQ(err_.str(), std::string("quav: no host runs for this device: nothing to ") +
                              (restart ? "restart" : "stop") + "\n");
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(HostFlowsTest, OtherJoinFailuresExitSeven) {
  env_.Join = [](const Global&) -> Conn { throw base::Error("the host's token cannot be read"); };
  outcome o = Run(false);
  EXPECT_EQ(o.code, 7);
  EXPECT_EQ(Text(o), "the host's token cannot be read");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(HostFlowsTest, DryRunPrintsTheCallAndReachesNoHost) {
  global_.DryRun = true;
  EXPECT_EQ(Run(false).code, 0);
  EXPECT_EQ(Run(true).code, 0);
  EXPECT_EQ(out_.str(), "POST /host/v1/stop\nPOST /host/v1/restart\n");
  EXPECT_EQ(joins_, 0);
}

TEST_F(HostFlowsTest, ArgumentsAndFlagsAreRefusedBeforeAnything) {
  outcome extra = Run(false, {"now"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_NE(base::As<usageErr>(extra.err), nullptr);
  outcome flag = Run(true, {}, {{"force", {"true"}}});
  EXPECT_EQ(flag.code, 1);
  EXPECT_NE(Text(flag).find("force"), std::string::npos) << Text(flag);
  EXPECT_EQ(joins_, 0);
}

TEST_F(HostFlowsTest, AHostComposedInProcessIsRefusedAndReleased) {
  resident_ = false;
  outcome o = Run(true);
  EXPECT_EQ(o.code, 5);
  EXPECT_EQ(Text(o),
            "host restart needs a resident host; this host was composed in-process and ends "
            "with the command");
  EXPECT_EQ(releases_, 1);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(HostFlowsTest, StopWithYesSendsAtOnceAndPrintsJSONToAPipe) {
  global_.Yes = true;
  host_->Answer(200, Stopped(2));
  outcome o = Run(false);
  EXPECT_EQ(o.code, 0) << Text(o);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"POST /host/v1/stop"}));
  EXPECT_EQ(out_.str(), "{\n  \"runs\": 2\n}\n");
  EXPECT_EQ(releases_, 1);
}

TEST_F(HostFlowsTest, OnATerminalTheAnswerIsWorded) {
  env_.StdoutTTY = true;
  host_->Answer(200, Status({0}));
  host_->Answer(200, Stopped(0));
  ASSERT_EQ(Run(false).code, 0);
  EXPECT_EQ(out_.str(), "The host stopped. The next quav UI starts a host.\n");

  out_.str("");
  global_.JSON = true;
  host_ = std::make_shared<client::testing::Recorder>();
  host_->Answer(200, Status({0}));
  host_->Answer(200, Stopped(0));
  ASSERT_EQ(Run(false).code, 0);
  EXPECT_EQ(out_.str(), "{\n  \"runs\": 0\n}\n");
}

TEST_F(HostFlowsTest, RestartReadsTheStatusEvenWithYes) {
  global_.Yes = true;
  for (std::optional<bool> can : {std::optional<bool>(), std::optional<bool>(false)}) {
    host_ = std::make_shared<client::testing::Recorder>();
    host_->Answer(200, Status(StatusOf(4, 4, can)));
    outcome o = Run(true);
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(Text(o),
              "this host cannot start itself again (quav serve run by hand, or host.service "
              "starts it): stop it with quav host stop, then open quav again");
    EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /host/v1/status"}));
  }
  host_ = std::make_shared<client::testing::Recorder>();
  host_->Answer(200, Status(StatusOf(4, 4, true)));
  host_->Answer(200, R"({"runs":4})");
  outcome o = Run(true);
  EXPECT_EQ(o.code, 0) << Text(o);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /host/v1/status", "POST /host/v1/restart"}));
  EXPECT_EQ(err_.str(), "") << "asked although --yes was given";
}

// Whether the flow asks, refuses or goes on, by the busy count and the input.
TEST_F(HostFlowsTest, BusySessionsAskFirst) {
  const std::string kStopQuestion =
      "3 session(s) working, starting or waiting on you stop with the host; their history is "
      "kept, and a session's next message continues it. Stop it? Type y to continue: ";
  struct Case {
    const char* name;
    StatusOf status;
    bool tty;
    const char* answer;
    int code;
    const char* failure;
    bool asked;
  };
  const std::string long_line(128, 'y');
  const Case cases[] = {
      {"pipe, 3 working", StatusOf(3, 5), false, "y\n", 1,
       "3 session(s) working, starting or waiting on you would stop with the host; pass --yes to "
       "stop it",
       false},
      {"pipe, none working", StatusOf(0, 2), false, "", 0, "", false},
      {"pipe, no working count", StatusOf(std::nullopt, 3), false, "", 1,
       "3 session(s) working, starting or waiting on you would stop with the host; pass --yes to "
       "stop it",
       false},
      {"y", StatusOf(3), true, "y\n", 0, "", true},
      {"Y", StatusOf(3), true, "Y\n", 0, "", true},
      {"spaced y", StatusOf(3), true, "  y \r\n", 0, "", true},
      {"yes", StatusOf(3), true, "yes\n", 1, "not confirmed", true},
      {"n", StatusOf(3), true, "n\n", 1, "not confirmed", true},
      {"empty line", StatusOf(3), true, "\n", 1, "not confirmed", true},
      {"end of input", StatusOf(3), true, "", 1, "not confirmed", true},
      {"y without a line end", StatusOf(3), true, "y", 1, "not confirmed", true},
      {"128 bytes, then y", StatusOf(3), true, nullptr, 1, "not confirmed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<client::testing::Recorder>();
    host_->Answer(200, Status(c.status));
    host_->Answer(200, Stopped(3));
    err_.str("");
    env_.StdinTTY = c.tty;
    in_.clear();
    in_.str(c.answer != nullptr ? std::string(c.answer) : long_line + "\ny\n");
    outcome o = Run(false);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(Text(o), c.failure);
    EXPECT_EQ(err_.str(), c.asked ? kStopQuestion : "");
    std::vector<std::string> want{"GET /host/v1/status"};
    if (c.code == 0) want.push_back("POST /host/v1/stop");
    EXPECT_EQ(Sent(), want);
  }
}

TEST_F(HostFlowsTest, RefusalsOfTheHostKeepTheirKind) {
  struct Case {
    bool yes;
    std::vector<std::pair<int, std::string>> answers;
    int code;
    const char* failure;
  };
  const Case cases[] = {
      {false,
       {{503, Refusal(api::Code::UNAVAILABLE, "the host is leaving")}},
       7,
       "unavailable: the host is leaving"},
      {true,
       {{400, Refusal(api::Code::FAILED_PRECONDITION, "composed by a command")}},
       5,
       "failed precondition: composed by a command"},
      {false,
       {{200, Status({0})}, {403, Refusal(api::Code::PERMISSION_DENIED, "no")}},
       6,
       "permission denied: no"},
      {true, {{200, "not json"}}, 7, nullptr},
  };
  for (const Case& c : cases) {
    host_ = std::make_shared<client::testing::Recorder>();
    for (const auto& [status, body] : c.answers) host_->Answer(status, body);
    global_.Yes = c.yes;
    releases_ = 0;
    outcome o = Run(false);
    EXPECT_EQ(o.code, c.code) << Text(o);
    if (c.failure != nullptr) {
      EXPECT_EQ(Text(o), c.failure);
    }
    EXPECT_EQ(releases_, 1);
    EXPECT_EQ(out_.str(), "");
  }
}

// Everything written, and a signal once the question's end has been written.
class WatchedBuf : public std::streambuf {
 public:
  base::Signal asked;
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    if (text_.ends_with("Type y to continue: ")) asked.Notify();
    return n;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

// A pseudo terminal whose far end stands in for this process's standard input while it lives.
class TerminalStdin {
 public:
  TerminalStdin() {
    master_ = base::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      throw base::ErrnoError("openpt", errno);
    }
    far_ = base::Fd(::open(::ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (far_.get() < 0) throw base::ErrnoError("open pts", errno);
    saved_ = base::Fd(::dup(STDIN_FILENO));
    if (::dup2(far_.get(), STDIN_FILENO) < 0) throw base::ErrnoError("dup2", errno);
  }
  ~TerminalStdin() { ::dup2(saved_.get(), STDIN_FILENO); }
  void Type(const std::string& s) { ASSERT_EQ(base::WriteAll(master_.get(), s), 0); }
  int far() const { return far_.get(); }

 private:
  base::Fd master_, far_, saved_;
};

class HostFlowsTerminalTest : public HostFlowsTest {
 protected:
  WatchedBuf watched_;
  std::ostream err_watched_{&watched_};

  void SetUp() override {
    HostFlowsTest::SetUp();
    env_.Stdin = &std::cin;
    env_.StdinTTY = true;
    env_.Stderr = &err_watched_;
    host_->Answer(200, Status({2}));
    host_->Answer(200, Stopped(2));
  }
};

TEST_F(HostFlowsTerminalTest, TheAnswerIsReadFromTheConsoleAndItsModePutBack) {
  TerminalStdin term;
  termios before{};
  ASSERT_EQ(::tcgetattr(term.far(), &before), 0);
  termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  ASSERT_EQ(::tcsetattr(term.far(), TCSANOW, &quiet), 0);
  term.Type("y\n");
  outcome o = Run(false);
  EXPECT_EQ(o.code, 0) << Text(o);
  EXPECT_TRUE(watched_.asked.Notified());
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /host/v1/status", "POST /host/v1/stop"}));
  termios after{};
  ASSERT_EQ(::tcgetattr(term.far(), &after), 0);
  EXPECT_EQ(after.c_lflag & ISIG, 0u) << "the terminal's mode was not put back";
}

TEST_F(HostFlowsTerminalTest, AnInterruptWhileAskingEndsTheCommand) {
  TerminalStdin term;
  std::stop_source stop;
  env_.Context = base::Context(stop.get_token());
  std::jthread interrupt([&](std::stop_token own) {
    if (watched_.asked.Wait(base::Context(own))) stop.request_stop();
  });
  outcome o = Run(false);
  EXPECT_EQ(o.code, 7);
  EXPECT_TRUE(base::Is(o.err, base::ErrCanceled)) << Text(o);
  EXPECT_TRUE(env_.Context.Done());
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /host/v1/status"}));
  EXPECT_EQ(releases_, 1);
}

template <class R>
std::string Said(void (*say)(std::ostream&, const rec&, const result&), const R& r) {
  result res;
  static_cast<rec&>(res) = rec::of(std::make_shared<R>(r));
  std::ostringstream out;
  say(out, rec{}, res);
  return out.str();
}

TEST(HostRenderings, StopAndRestart) {
  api::StopHostResult two;
  two.Runs = 2;
  two.StartsAgain = "login";
  EXPECT_EQ(Said(sayHostStop, two),
            "The host stopped, and 2 runs with it: their history is kept, and a session's next "
            "message continues it. The next quav UI starts a host.\n"
            "The system starts it again at the next login (host.service login); quav config set "
            "host.service off stops that.\n");
  api::StopHostResult boot;
  boot.StartsAgain = "boot";
  EXPECT_EQ(Said(sayHostStop, boot),
            "The host stopped. The next quav UI starts a host.\n"
            "The system starts it again at the next boot (host.service boot); quav config set "
            "host.service off stops that.\n");
  api::RestartHostResult none, three;
  three.Runs = 3;
  // This build opens no pages, so none is said to reconnect.
  EXPECT_EQ(Said(sayHostRestart, none), "The host is restarting.\n");
  EXPECT_EQ(Said(sayHostRestart, three),
            "The host is restarting, and 3 runs stop: their history is kept, and a session's "
            "next message continues it.\n");
  EXPECT_EQ(Said(sayHostRestart, two), "") << "a result of another type";
}

class HostStatusRendering : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(HostStatusRendering, EveryLine) {
  auto r = std::make_shared<api::GetHostStatusResult>();
  EXPECT_EQ(Said(sayHostStatus, *r), "") << "no status";
  r->Status = std::make_shared<api::HostStatus>();
  api::HostStatus& s = *r->Status;
  s.Version = "1.4.0";
  s.Mode = api::HostMode::RESIDENT;
  s.Pid = 4242;
  s.StartedAt = "2026-01-05T09:30:12.5Z";
  s.DeviceID = "dev_1";
  s.DataDir = "/home/ada/.local/share/quav";
  s.Clients = 2;
  s.Background = 1;
  s.LiveRuntimes = 3;
  s.WorkingSessions = 1;
  s.Installed = "1.5.0";
  s.Services = std::vector<std::string>{"session", "host"};
  s.Service = std::make_shared<api::HostService>();
  s.Service->Installed = "login";
  s.Service->Manager = "Task Scheduler";
  s.Service->ThisRun = true;
  s.Connect = std::make_shared<api::HostConnect>();
  s.Connect->Mode = "auto";
  for (auto [name, state, detail] :
       {std::tuple{"claude", "connected", "ignored"},
        std::tuple{"codex", "stale", "another install"}, std::tuple{"gemini", "odd", ""}}) {
    auto h = std::make_shared<api::HarnessConnection>();
    h->Name = name;
    h->State = state;
    h->Detail = detail;
    if (!s.Connect->Harnesses) s.Connect->Harnesses.emplace();
    s.Connect->Harnesses->push_back(h);
  }
  s.Connect->Problem = "codex's configuration is read-only";
  EXPECT_EQ(Said(sayHostStatus, *r),
            "quav 1.4.0 host, running on its own since 2026-01-05 09:30 (process 4242)\n"
            "quav 1.5.0 is installed; this host still runs 1.4.0 until it restarts: this host "
            "cannot start itself again, so stop it (quav host stop) and open quav again\n"
            "Device dev_1; data in /home/ada/.local/share/quav\n"
            "Sessions working: 1 (3 runs up besides the secretary's); UIs holding it open: 2 (1 "
            "in the background: the desktop app)\n"
            "Services: session, host\n"
            "Started without a UI: at login (Task Scheduler); this host was started by it\n"
            "Claude Code and Codex connected to quav: auto; claude connected, codex starts another "
            "quav (another install), gemini odd; codex's configuration is read-only\n");

  // The plainer forms: composed in this command, started today, nothing optional set.
  api::HostStatus& p = *(r->Status = std::make_shared<api::HostStatus>());
  p.Version = "1.4.0";
  p.Mode = api::HostMode::IN_PROCESS;
  p.Pid = 7;
  time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  p.StartedAt = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00Z", utc.tm_year + 1900, utc.tm_mon + 1,
                            utc.tm_mday, utc.tm_hour, utc.tm_min);
  p.Clients = 2;
  p.Background = 0;
  p.LiveRuntimes = 1;
  p.Installed = "1.4.0";
  p.Service = std::make_shared<api::HostService>();
  p.Service->Installed = "none";
  p.Service->Problem = "systemd is not running";
  EXPECT_EQ(Said(sayHostStatus, *r),
            fmt::format("quav 1.4.0 host, composed in this command, ending with it since "
                        "{:02}:{:02} (process 7)\n",
                        utc.tm_hour, utc.tm_min) +
                "Device ; data in \n"
                "1 run up; UIs holding it open: 2\n"
                "Started without a UI: off: the system does not start it, the first quav "
                "command does (quav config set host.service login starts it at each login); "
                "systemd is not running\n");
  p.LiveRuntimes = 2;
  EXPECT_NE(Said(sayHostStatus, *r).find("\n2 runs up; UIs holding it open: 2\n"),
            std::string::npos);
  p.LiveRuntimes = 1;
  // On with neither program on this device, nothing is connected; off says only that.
  for (const auto& [mode, line] :
       {std::pair{"on",
                  "Claude Code and Codex connected to quav: on; no claude or codex on this "
                  "device to connect\n"},
        std::pair{"off", "Claude Code and Codex connected to quav: off\n"}}) {
    p.Connect = std::make_shared<api::HostConnect>();
    p.Connect->Mode = mode;
    p.Connect->Harnesses.emplace();
    EXPECT_THAT(Said(sayHostStatus, *r), ::testing::EndsWith(line)) << mode;
  }
  p.Connect = nullptr;
  p.StartedAt = "not a time";
  p.Installed = "1.5.0";
  std::string said = Said(sayHostStatus, *r);
  EXPECT_NE(said.find("since not a time (process 7)"), std::string::npos) << said;
  EXPECT_NE(said.find("quav 1.5.0 is installed; this command runs 1.4.0\n"), std::string::npos)
      << said;
}

TEST(SayHostEvent, AnEventIsALineOfWhatMoved) {
  struct Case {
    const char* data;
    std::string line;
  } cases[] = {
      {R"({"sessions":{"items":[{"id":"se_1","status":4},{"id":"se_2","status":7,"unread":true}],)"
       R"("next":1},"device":"dev_1","served":{"where":"device","device":"dev_1"},"plugins":0,)"
       R"("update":0,"status":0,"account":{"live":true}})",
       "the host of device dev_1; sessions: se_1 idle, se_2 ready (unread); account copy: live\n"},
      {R"({"sessions":{"items":[],"next":0},"device":"dev_1","served":{"where":"device"}})",
       "the host of device dev_1; no sessions\n"},
      {R"({"sessions":{"items":[{"id":"se_1","status":3}],"next":2},"device":"dev_1","status":2})",
       "sessions: se_1 working; the host's status changed\n"},
      {R"({"device":"dev_1","secretary":{"mark":3},"plugins":4,"update":5})",
       "the secretary changed; plugins changed; the update's state changed\n"},
      {R"({"device":"dev_1","update_progress":{"version":"1.2.0","received":10,"total":40,)"
       R"("downloading":true}})",
       "downloading 1.2.0: 10 of 40 bytes\n"},
      // Nothing that moved: no line.
      {R"({"device":"dev_1","update_progress":{}})", ""},
      // What is no event is shown as it came.
      {"[1,2]", "[1,2]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::ostringstream out;
    sayHostEvent(out, c.data);
    EXPECT_EQ(out.str(), c.line);
  }
  // With the host's titles a session reads by its title; one it does not name, or names
  // untitled, by its id.
  std::vector<std::string> asked;
  std::ostringstream out;
  sayHostEvent(out,
               R"({"sessions":{"items":[{"id":"se_1","status":4},{"id":"se_2","status":7},)"
               R"({"id":"se_3","status":4}],"next":1},"device":"dev_1"})",
               [&](const std::vector<std::string>& ids) {
                 asked = ids;
                 return std::map<std::string, std::string>{{"se_1", "Fix login"}, {"se_3", ""}};
               });
  EXPECT_EQ(out.str(), "sessions: \"Fix login\" idle, se_2 ready, se_3 idle\n");
  EXPECT_THAT(asked, ::testing::ElementsAre("se_1", "se_2", "se_3"));
}

// Every reason the host gives as it leaves has its sentence; a frame without one, or of another
// form, still says that the host left.
TEST(SayHostLeft, EachReasonTheHostGivesIsWorded) {
  struct Case {
    std::string data;
    std::string said;
  } cases[] = {
      {R"({"why":"stop"})", "quav: the host left: it was stopped (quav host stop)\n"},
      {R"({"why":"signal"})", "quav: the host left: its process was interrupted or told to end\n"},
      {R"({"why":"idle"})",
       "quav: the host left: no UI held it for its grace time (host.daemon_grace)\n"},
      {R"({"why":"restart"})",
       "quav: the host left to restart; run quav host events again to follow it\n"},
      {R"({"why":"switch"})",
       "quav: the host left to switch accounts; run quav host events again to follow it\n"},
      {R"({"why":"update"})",
       "quav: the host left to restart on a newer release; run quav host events again to follow "
       "it\n"},
      {R"({"why":"failure"})", "quav: the host left: serving its socket failed\n"},
      {R"({"why":"moved\u001b[2J","more":1})", "quav: the host left (moved)\n"},
      {"[1]", "quav: the host left ()\n"},
      {"", "quav: the host ended the event stream without saying why\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::ostringstream err;
    sayHostLeft(err, c.data);
    EXPECT_EQ(err.str(), c.said);
  }
  commandLanguage zh("zh_CN.UTF-8");
  std::ostringstream err;
  sayHostLeft(err, R"({"why":"restart"})");
  EXPECT_EQ(err.str(), "quav: 主机为重启而退出；再运行 quav host events 可继续跟随它\n");
}

}  // namespace
}  // namespace quav::cli
