#include "app/daemon/join.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon/private_files.h"
#include "app/daemon/testdata/fake_host_testing.h"
#include "base/clock.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::daemon {
namespace {

using namespace std::chrono_literals;

using fakes::FakeHost;

class JoinTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  std::string socket_ = dir_.path() + "/host.sock";
  std::string token_file_ = socket_ + ".token";
};

TEST_F(JoinTest, JoinsHoldsAndReleasesTheLease) {
  FakeHost host(socket_, "answer", "t1");
  Joined joined = Join(base::Context(), socket_, kLeasePath);
  EXPECT_TRUE(host.Expect("lease granted t1"));
  EXPECT_EQ(joined.client.socket(), socket_);
  EXPECT_EQ(joined.client.Token(), "t1");
  joined.release();
  EXPECT_TRUE(host.Expect("lease ended"));
  joined.release();  // again: returns at once
  // The client outlives its keeper.
  EXPECT_EQ(joined.client.Token(), "t1");
}

TEST_F(JoinTest, FailsWithTheFixedErrorAndTheCause) {
  struct Case {
    const char* name;
    const char* mode;   // the host, or none
    const char* token;  // the token file's content, or none
    const char* want;
  } cases[] = {
      {"no token file", nullptr, nullptr, ": read "},
      {"leaving host", "refuse", nullptr, ": client: /-/lease refused with status 503"},
      {"empty token file", "answer", "", ": client: /-/lease refused with status 401"},
      {"no listener", nullptr, "t1", ": dial unix "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeHost> host;
    if (c.mode) host = std::make_unique<FakeHost>(socket_, c.mode, "t1");
    if (c.token) WritePrivate(token_file_, c.token);
    std::exception_ptr e = base::Thrown([&] { Join(base::Context(), socket_, kLeasePath); });
    EXPECT_TRUE(base::Is(e, ErrNoHostAnswers));
    std::string text = base::TextOf(e);
    EXPECT_TRUE(text.starts_with(std::string(ErrNoHostAnswers.text) + c.want)) << text;
    // Only the fixed kind is kept, the cause as text alone.
    EXPECT_FALSE(base::IsErrno(e, ENOENT));
    host.reset();
    ::unlink(token_file_.c_str());
    ::unlink(socket_.c_str());
  }
}

// A host at its connection limit answers 503 with a time to come back: it is asked again after
// growing pauses, and one still busy after the last try is joined without the lease, which its
// keeper takes once the host has room: a busy host is never an absent one.
TEST_F(JoinTest, AHostTooBusyForTheLeaseIsAskedAgain) {
  for (int busy : {4, 5}) {
    SCOPED_TRACE(busy);
    base::FakeTime clock(base::Time{});
    FakeHost host(socket_, "answer", "t1", {"--busy=" + std::to_string(busy)});
    std::exception_ptr failed;
    std::optional<Joined> joined;
    std::thread joining([&] {
      failed = base::Thrown([&] { joined = Join(base::Context().On(clock), socket_, kLeasePath); });
    });
    for (base::Duration pause : {100ms, 200ms, 400ms, 800ms}) {
      // The pause, and not the deadline of the answer awaited before it.
      clock.AwaitDeadline(base::Later(clock.Steady(), pause));
      clock.Advance(pause - 1ms);
      EXPECT_EQ(clock.Sleepers(), 1) << base::FormatDuration(pause);
      clock.Advance(1ms);
    }
    joining.join();
    ASSERT_EQ(failed, nullptr) << base::TextOf(failed);
    EXPECT_EQ(joined->leased, busy == 4);
    EXPECT_EQ(joined->client.Token(), "t1");
    if (busy == 5) {
      // The keeper asks again after its first pause, and the host has room by then.
      clock.AwaitSleepers(1);
      clock.Advance(250ms);
    }
    EXPECT_TRUE(host.Expect("lease granted t1"));
    joined->release();
    EXPECT_EQ(clock.Sleepers(), 0);
    ::unlink(socket_.c_str());
  }
}

TEST_F(JoinTest, TheClientKeepsTheLastTokenWhenTheFileCannotBeRead) {
  FakeHost host(socket_, "answer", "t1");
  Joined joined = Join(base::Context(), socket_, kLeasePath);
  WritePrivate(token_file_, "");
  EXPECT_EQ(joined.client.Token(), "t1");
  ::unlink(token_file_.c_str());
  EXPECT_EQ(joined.client.Token(), "t1");
  WritePrivate(token_file_, "t2");
  EXPECT_EQ(joined.client.Token(), "t2");
  ::unlink(token_file_.c_str());
  EXPECT_EQ(joined.client.Token(), "t2");
  joined.release();
}

// The keeper's pauses before each try, and the lease it takes from the host that came back.
TEST_F(JoinTest, TheKeeperRejoinsARestartedHostWithTheNewToken) {
  base::FakeTime clock(base::Time{});
  auto first = std::make_unique<FakeHost>(socket_, "answer", "t1");
  Joined joined = Join(base::Context().On(clock), socket_, kLeasePath);
  ASSERT_TRUE(first->Expect("lease granted t1"));
  first->Kill();

  // Each pause is exactly as long as the schedule says: a moment less leaves the keeper asleep.
  for (base::Duration pause : {250ms, 500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms}) {
    clock.AwaitSleepers(1);
    clock.Advance(pause - 1ms);
    EXPECT_EQ(clock.Sleepers(), 1) << base::FormatDuration(pause);
    clock.Advance(1ms);
  }
  FakeHost second(socket_, "answer", "t2");
  clock.AwaitSleepers(1);
  clock.Advance(5s);
  EXPECT_TRUE(second.Expect("lease granted t2"));
  EXPECT_EQ(joined.client.Token(), "t2");

  joined.release();
  EXPECT_TRUE(second.Expect("lease ended"));
}

TEST_F(JoinTest, ReleaseWhileRejoiningEndsTheKeeper) {
  base::FakeTime clock(base::Time{});
  auto host = std::make_unique<FakeHost>(socket_, "answer", "t1");
  Joined joined = Join(base::Context().On(clock), socket_, kLeasePath);
  ASSERT_TRUE(host->Expect("lease granted t1"));
  host->Kill();
  clock.AwaitSleepers(1);
  joined.release();
  EXPECT_EQ(clock.Sleepers(), 0);
  joined.release();
}

}  // namespace
}  // namespace quav::daemon
