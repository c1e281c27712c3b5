#include "app/cmd/quav/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/cmd/quav/testdata/agent_host_testing.h"
#include "app/module/terminal/handler/testutil.h"
#include "app/pkg/client/client.h"
#include "app/ui/cli/attach_testing.h"
#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/temp_dir.h"
#include "base/utf8.h"
#include "server/api/model/common.h"
#include "server/api/model/terminal.h"
#include "server/api/routes/routes.h"

namespace quav::cmd {
namespace {

using cli::testing::terminalHost;

const std::string kHint =
    "quav: ctrl+] twice leaves; the shell keeps running / 连按两次 Ctrl+] 离开，终端继续运行\n";

// A pseudo terminal as the console: the entry reads and writes its far end, the test types at
// its near end and reads what the entry wrote there.
struct console {
  console() {
    int m, s;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) throw base::ErrnoError("openpty", errno);
    near.Reset(m);
    far.Reset(s);
    ::fcntl(m, F_SETFL, O_NONBLOCK);
  }
  void type(std::string_view keys) const { ASSERT_EQ(base::WriteAll(near.get(), keys), 0); }
  // Waits until the output holds the text; false after 20 s.
  bool saw(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {near.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(near.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  base::Fd near;
  base::Fd far;
  std::string out;
};

// One terminal entry on a thread of its own.
class entered {
 public:
  entered(std::shared_ptr<base::http::Handler> host, const console& con, base::Context ctx,
          std::function<termSizeResult()> size, std::string id = terminalHost::id_) {
    conn_.Client = std::make_shared<client::Client>(client::Client::NewInProcess(std::move(host)));
    t_ = std::jthread([this, &con, ctx, size = std::move(size), id = std::move(id)] {
      try {
        enterTerminal(ctx, conn_, id, con.far.get(), con.far.get(), err_, size);
      } catch (...) {
        failure_ = std::current_exception();
      }
      done_.Notify();
    });
  }
  // Waits for the entry to return; its notices, and rethrows what it threw.
  std::string finish() {
    EXPECT_TRUE(done_.Wait(base::Context{}.WithTimeout(20 * base::kSecond)));
    t_.join();
    if (failure_) std::rethrow_exception(failure_);
    return err_.str();
  }
  std::string notices() const { return err_.str(); }

 private:
  cli::Conn conn_;
  std::ostringstream err_;
  std::exception_ptr failure_;
  base::Signal done_;
  std::jthread t_;
};

termSizeResult Fixed() { return {80, 24, true}; }

bool Reading(const terminalHost& h) { return !h.reads().empty(); }

TEST(EnterTerminal, LeavingKeepsTheShellRunning) {
  auto host = std::make_shared<terminalHost>();
  console con;
  entered e(host, con, {}, Fixed);
  ASSERT_TRUE(host->Until(Reading));
  con.type("\x1d\x1d");
  EXPECT_EQ(e.finish(), kHint +
                            "\r\nquav: left; the shell keeps running (quav terminal attach t1 "
                            "returns, quav terminal close t1 ends it)\r\n");
  EXPECT_TRUE(host->closes().empty());
  EXPECT_EQ(host->resizes(), (std::vector<std::pair<int, int>>{{80, 24}}));
}

TEST(EnterTerminal, AnExitedShellIsClosed) {
  for (int refusal : {0, 8}) {
    SCOPED_TRACE(refusal);
    auto host = std::make_shared<terminalHost>();
    if (refusal != 0) host->RefuseClose(refusal);
    console con;
    entered e(host, con, {}, Fixed);
    ASSERT_TRUE(host->Until(Reading));
    host->End();
    std::string failure;
    try {
      e.finish();
    } catch (const client::Error& err) {
      failure = err.what();
      EXPECT_EQ(err.Code(), api::Code::FAILED_PRECONDITION);
    }
    EXPECT_EQ(failure.empty(), refusal == 0) << failure;
    // Said also when the closing write failed.
    EXPECT_EQ(e.notices(), kHint + "\r\nquav: the shell exited\n");
    ASSERT_EQ(host->closes().size(), 1u);
    EXPECT_TRUE(std::regex_match(host->closes()[0], std::regex("cli-[0-9a-f]{16}")))
        << host->closes()[0];
  }
}

TEST(EnterTerminal, AFailedAttachSaysNothingMore) {
  auto host = std::make_shared<terminalHost>();
  host->Settings("0s", "65536");
  console con;
  entered e(host, con, {}, Fixed);
  EXPECT_THROW(e.finish(), base::Error);
  EXPECT_EQ(e.notices(), kHint);
  EXPECT_TRUE(host->closes().empty());
}

TEST(EnterTerminal, AnInterruptIsTheCommandsFailure) {
  auto host = std::make_shared<terminalHost>();
  console con;
  std::stop_source stop;
  entered e(host, con, base::Context(stop.get_token()), Fixed);
  ASSERT_TRUE(host->Until(Reading));
  stop.request_stop();
  try {
    e.finish();
    ADD_FAILURE() << "an interrupted attach ended as a success";
  } catch (const base::Error& err) {
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.what();
  }
  // The terminal still runs, and the person is told how to get back to it.
  EXPECT_NE(e.notices().find("quav terminal attach t1 returns"), std::string::npos);
  EXPECT_TRUE(host->closes().empty());
}

TEST(EnterTerminal, FollowsTheConsolesSize) {
  auto host = std::make_shared<terminalHost>();
  console con;
  std::mutex mu;  // guards now
  termSizeResult now{80, 24, true};
  entered e(host, con, {}, [&] {
    std::lock_guard lock(mu);
    return now;
  });
  ASSERT_TRUE(host->Until(Reading));
  {
    std::lock_guard lock(mu);
    now = {120, 40, true};
  }
  ASSERT_EQ(::raise(SIGWINCH), 0);
  ASSERT_TRUE(host->Until([](const terminalHost& h) { return h.resizes().size() == 2; }));
  EXPECT_EQ(host->resizes()[1], (std::pair<int, int>{120, 40}));
  con.type("\x1d\x1d");
  e.finish();
}

// `quav terminal attach t1` through the dispatcher: the exit code and what standard error says for
// each way the attach ends.
TEST(TerminalAttach, ExitCodes) {
  struct Case {
    std::string name;
    std::function<void(terminalHost&, const console&, std::stop_source&)> end;
    int code;
    std::string said;
  };
  const Case cases[] = {
      {"left", [](terminalHost&, const console& c, std::stop_source&) { c.type("\x1d\x1d"); }, 0,
       "quav: left; the shell keeps running"},
      {"the shell exited", [](terminalHost& h, const console&, std::stop_source&) { h.End(); }, 0,
       "quav: the shell exited"},
      {"closing refused",
       [](terminalHost& h, const console&, std::stop_source&) {
         h.RefuseClose(8);
         h.End();
       },
       5, "quav: the shell exited"},
      {"output refused",
       [](terminalHost& h, const console&, std::stop_source&) { h.RefuseOutput(2); }, 3,
       "output refused"},
      {"interrupted", [](terminalHost&, const console&, std::stop_source& s) { s.request_stop(); },
       130, "quav: interrupted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<terminalHost>();
    console con;
    std::stop_source stop;
    base::Context ctx(stop.get_token());
    std::istringstream in;
    std::ostringstream out, err;
    cli::Env env;
    env.Stdin = &in;
    env.Stdout = &out;
    env.Stderr = &err;
    env.Context = ctx;
    env.Connect = [host](const cli::Global&) {
      cli::Conn conn;
      conn.Client = std::make_shared<client::Client>(client::Client::NewInProcess(host));
      return conn;
    };
    env.Terminal = [&](const cli::Conn& conn, const std::string& id) {
      enterTerminal(ctx, conn, id, con.far.get(), con.far.get(), err, Fixed);
    };
    int code = -1;
    std::jthread run([&] { code = cli::Run({"terminal", "attach", "t1"}, env); });
    ASSERT_TRUE(host->Until(Reading));
    c.end(*host, con, stop);
    run.join();
    EXPECT_EQ(code, c.code) << err.str();
    EXPECT_NE(err.str().find(c.said), std::string::npos) << err.str();
  }
}

// The host's own terminal module over a real shell; only the two input settings, which another
// module of the host serves, come from the stand-in.
class RealTerminal : public terminal::handler::testing::ModuleTest {
 protected:
  RealTerminal() : ModuleTest("quav_terminal_entry_test") {}
};

TEST_F(RealTerminal, TypedIntoAShellThatExits) {
  auto settings = std::make_shared<terminalHost>();
  std::shared_ptr<base::http::Handler> routes = m_.Handler;
  auto host = std::make_shared<base::http::HandlerFunc>(
      [settings, routes](base::http::ResponseWriter& w, base::http::Request& r) {
        if (r.path.starts_with("/host/")) {
          settings->ServeHTTP(w, r);
        } else {
          routes->ServeHTTP(w, r);
        }
      });
  client::Client c = client::Client::NewInProcess(host);
  api::OpenTerminalRequest open;
  open.WriteMeta = std::make_shared<api::WriteMeta>();
  open.WriteMeta->CommandID = "cli-0000000000000001";
  open.Cols = 80;
  open.Rows = 24;
  std::string id = c.OpenTerminal({}, open).Terminal->ID;

  console con;
  entered e(host, con, {}, Fixed, id);
  con.type("echo attached-$((6*7))\r");
  ASSERT_TRUE(con.saw("attached-42")) << con.out;
  con.type("exit\r");
  EXPECT_EQ(e.finish(), kHint + "\r\nquav: the shell exited\n");
  // Closed on leaving: the host no longer lists it.
  api::ListTerminalsResult left = c.ListTerminals({});
  for (const auto& t : left.GetItems()) EXPECT_NE(t->ID, id);
}

// The threads of a process now; -1 when it is gone.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// `quav serve` itself, whose shell outlasts the Ctrl-C of a close: it stays for its whole stop
// grace, until the test lets every such shell end at once.
class ServedTerminals : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(release_.c_str(), 0600), 0);
    // Held open for writing, so that every shell's read waits here until it is let go.
    hold_.Reset(::open(release_.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(hold_.valid());
    base::WriteFileAtomic(
        shell_, "#!/bin/sh\ntrap '' INT\necho ready\nexec cat '" + release_ + "' >/dev/null\n",
        0700);
    base::MakeDirs(folders_.config(), 0700);
    base::WriteFileAtomic(
        folders_.config() + "/entrypoint.json",
        json{{"terminal", {{"shell", shell_}}}, {"launcher", {{"stop_grace", "60s"}}}}.dump());
  }
  void TearDown() override {
    hold_.Reset();  // every shell ends
    AgentHostTest::TearDown();
  }

  base::TempDir tmp_{"served_terminals"};
  const std::string release_ = tmp_.path() + "/release";
  const std::string shell_ = tmp_.path() + "/stubborn";
  base::Fd hold_;
};

TEST_F(ServedTerminals, ClosedTerminalsCostTheHostNoThreads) {
  Start();
  client::Client c = client::Client::NewSocket(
      folders_.socket(),
      std::string(base::TrimUnicodeSpace(base::ReadFile(folders_.socket() + ".token"))));
  int n = 0;
  // Opens a terminal, waits until its shell ignores Ctrl-C, and closes it.
  auto pair = [&] {
    api::OpenTerminalRequest open;
    open.WriteMeta = std::make_shared<api::WriteMeta>();
    open.WriteMeta->CommandID = "cli-open-" + std::to_string(++n);
    const std::string id = c.OpenTerminal({}, open).Terminal->ID;
    std::string seen;
    for (int tries = 0; seen.find("ready") == std::string::npos && tries < 30; ++tries) {
      api::TerminalOutputRequest out;
      out.ID = id;
      out.From = static_cast<int64_t>(seen.size());
      out.WaitMs = 1000;
      seen += c.TerminalOutput({}, out).GetData();
    }
    EXPECT_NE(seen.find("ready"), std::string::npos) << seen;
    api::CloseTerminalRequest close;
    close.WriteMeta = std::make_shared<api::WriteMeta>();
    close.WriteMeta->CommandID = "cli-close-" + std::to_string(n);
    close.ID = id;
    c.CloseTerminal({}, close);
  };
  pair();  // what every terminal shares is made with the first
  const int before = ThreadsOf(host_->pid());
  for (int i = 0; i < 20; ++i) pair();
  // Twenty closed shells are still within their grace; a connection's thread may be ending.
  EXPECT_LE(ThreadsOf(host_->pid()), before + 3);
  EXPECT_TRUE(c.ListTerminals({}).GetItems().empty());
}

}  // namespace
}  // namespace quav::cmd
