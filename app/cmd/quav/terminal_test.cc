#include "app/cmd/quav/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/cli/attach_testing.h"
#include "base/error.h"
#include "base/file.h"
#include "base/signal.h"

namespace quav::cmd {
namespace {

using cli::testing::terminalHost;

const std::string kHint =
    "quav: ctrl+] twice leaves; the shell keeps running / 连按两次 Ctrl+] 离开，终端继续运行\n";

// A pseudo terminal as the console: the entry reads and writes its far end, the test types at
// its near end.
struct console {
  console() {
    int m, s;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) throw base::ErrnoError("openpty", errno);
    near.Reset(m);
    far.Reset(s);
    ::fcntl(m, F_SETFL, O_NONBLOCK);
  }
  void type(std::string_view keys) const { ASSERT_EQ(base::WriteAll(near.get(), keys), 0); }
  base::Fd near;
  base::Fd far;
};

// One terminal entry on a thread of its own.
class entered {
 public:
  entered(std::shared_ptr<terminalHost> host, const console& con, base::Context ctx,
          std::function<termSizeResult()> size) {
    conn_.Client = std::make_shared<client::Client>(client::Client::NewInProcess(host));
    t_ = std::jthread([this, &con, ctx, size = std::move(size)] {
      try {
        enterTerminal(ctx, conn_, terminalHost::id_, con.far.get(), con.far.get(), err_, size);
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

}  // namespace
}  // namespace quav::cmd
