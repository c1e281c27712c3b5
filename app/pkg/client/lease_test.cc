/*
 * Runs Lease against a real Unix-domain socket served by RawHost, a thread that takes one
 * connection, records the request's head, sends a canned answer and then holds the connection
 * open. The tests cover a granted lease ended from either side, refusals, answers that are not
 * HTTP, deadlines on a fake and a real clock, cancellation, and sockets without a listener. Host
 * and test share state under one mutex, and the host's destructor ends both sockets before it
 * joins the thread.
 */
#include "app/pkg/client/lease.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace quav::client {
namespace {

using namespace std::chrono_literals;

// A one-connection host of the test's own on a Unix-domain socket: it reads the request's head,
// keeps it, and answers with `answer` (nothing when empty), then holds the connection until the
// test lets go or the client closes it.
class RawHost {
 public:
  // Binding and listening are done before the thread starts, so a client can connect as soon as
  // the constructor returns, even if Serve has not reached accept yet.
  RawHost(std::string path, std::string answer)
      : path_(std::move(path)), answer_(std::move(answer)) {
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, path_.size());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::jthread([this] { Serve(); });
  }
  // Both shutdowns must come before the join: Hangup ends a read on the held connection, and
  // shutting the listener wakes an accept that no client ever came to. The socket file stays on
  // disk, so a later host on the same path needs it unlinked first.
  ~RawHost() {
    Hangup();
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  // The request head as it arrived, once it has.
  std::string Request() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_; });
    return request_;
  }
  // Closes the host's side of the connection.
  void Hangup() {
    // May run before Serve has stored the connection; hung_up_ then tells Serve to shut it down as
    // soon as it does.
    std::lock_guard lock(mu_);
    if (conn_.valid()) ::shutdown(conn_.get(), SHUT_RDWR);
    hung_up_ = true;
    cv_.notify_all();
  }

 private:
  void Serve() {
    base::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    std::string head;
    char buf[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::read(conn.get(), buf, sizeof buf);
      if (r <= 0) break;
      head.append(buf, static_cast<size_t>(r));
    }
    {
      // Set even when the client closed before its head was complete, so Request returns what came
      // instead of waiting for ever.
      std::lock_guard lock(mu_);
      request_ = head;
      got_ = true;
      cv_.notify_all();
    }
    // The connection is still local here, so an early Hangup cannot cut the answer off; it takes
    // effect just after.
    if (!answer_.empty()) ::send(conn.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
    std::unique_lock lock(mu_);
    conn_ = std::move(conn);
    if (hung_up_) ::shutdown(conn_.get(), SHUT_RDWR);
    // Released before the blocking read; otherwise Hangup could not take the mutex to end that
    // read.
    lock.unlock();
    // Held until the client or the test ends it.
    while (::read(conn_.get(), buf, sizeof buf) > 0) {
    }
  }

  std::string path_;
  std::string answer_;
  base::Fd listener_;
  std::mutex mu_;  // guards request_, got_, conn_ and hung_up_
  std::condition_variable cv_;
  std::string request_;
  bool got_ = false;
  base::Fd conn_;
  bool hung_up_ = false;
  std::jthread thread_;
};

// Ends right after the head, so nothing is left for the lease's first Read to return and it blocks
// until one side ends the connection.
constexpr char kGranted[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

class LeaseTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  std::string socket_ = dir_.path() + "/host.sock";
};

TEST_F(LeaseTest, AGrantedLeaseHoldsUntilTheHostCloses) {
  RawHost host(socket_, kGranted);
  auto lease = Lease(base::Context(), socket_, "t0ken", "/-/lease");
  std::string request = host.Request();
  EXPECT_TRUE(request.starts_with("GET /-/lease HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer t0ken\r\n"), std::string::npos) << request;

  std::thread reader_host_gone([&] { host.Hangup(); });
  char buf[64];
  EXPECT_EQ(lease->Read(buf, sizeof buf), 0u);
  reader_host_gone.join();
}

TEST_F(LeaseTest, AnEmptyTokenIsStillSent) {
  RawHost host(socket_, kGranted);
  auto lease = Lease(base::Context(), socket_, "", "/-/lease?background=1");
  std::string request = host.Request();
  EXPECT_TRUE(request.starts_with("GET /-/lease?background=1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << request;
}

TEST_F(LeaseTest, CloseFromAnotherThreadWakesABlockedRead) {
  RawHost host(socket_, kGranted);
  auto lease = Lease(base::Context(), socket_, "t", "/-/lease");
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::thread reader([&] {
    char buf[64];
    while (lease->Read(buf, sizeof buf) > 0) {
    }
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  // This may run before the reader is in Read or while it blocks there. Either way Read returns 0,
  // because a shutdown socket stays shut.
  lease->Close();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
  }
  reader.join();
  lease->Close();  // again: nothing happens
}

// The busy kind needs both the status and the header: a 500 with Retry-After is a plain refusal,
// and so is a 503 whose only similar field is X-Retry-After. The lower-case "retry-after" shows
// that the name is matched in any case.
TEST_F(LeaseTest, AnyStatusButTwoHundredIsARefusal) {
  struct Case {
    std::string answer;
    int status;
    bool busy;  // a host with no room now, rather than one that refuses the lease
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 503, false},
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\n"
       "Content-Length: 24\r\n\r\n503 Service Unavailable\n",
       503, true},
      {"HTTP/1.1 429 Too Many Requests\r\nretry-after: 2\r\nContent-Length: 0\r\n\r\n", 429, true},
      {"HTTP/1.1 500 Internal Server Error\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n", 500,
       false},
      {"HTTP/1.1 503 Service Unavailable\r\nX-Retry-After: 1\r\nContent-Length: 0\r\n\r\n", 503,
       false},
  };
  // Each round binds the same path, and the file left by the host before it would make bind fail,
  // hence the unlink.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ::unlink(socket_.c_str());
    RawHost host(socket_, c.answer);
    std::exception_ptr e = base::Thrown([&] { Lease(base::Context(), socket_, "t", "/-/lease"); });
    EXPECT_EQ(base::TextOf(e), fmt::format("client: /-/lease refused with status {}", c.status));
    EXPECT_EQ(base::Is(e, ErrBusy), c.busy);
  }
}

TEST_F(LeaseTest, AnAnswerThatIsNotHttpFails) {
  // The blank line completes the head, so the status line is what fails; without it the client
  // would keep waiting for more.
  RawHost host(socket_, "SSH-2.0-nope\r\n\r\n");
  EXPECT_EQ(base::FailureText([&] { Lease(base::Context(), socket_, "t", "/-/lease"); }),
            "client: the answer to /-/lease is not HTTP");
}

TEST_F(LeaseTest, AHostThatNeverAnswersFailsAtTheDeadline) {
  base::FakeTime clock(base::Time{});
  // The context's own deadline, and without one the 10 s of the lease itself.
  for (auto ctx : {base::Context().On(clock).WithTimeout(3s), base::Context().On(clock)}) {
    RawHost again(socket_ + "2", "");
    std::thread advance([&] {
      // The clock moves only once the client is waiting on it. Moved sooner, it could pass before
      // the lease's own deadline is set, and the wait would then never end. The first round ends
      // at 3 s; the second starts there and ends 10 s later, at 13 s.
      clock.AwaitSleepers(1);
      clock.Advance(ctx.deadline() ? 3s : 10s);
    });
    EXPECT_TRUE(base::Throws([&] { Lease(ctx, socket_ + "2", "t", "/-/lease"); },
                             base::ErrDeadlineExceeded));
    advance.join();
    ::unlink((socket_ + "2").c_str());
  }
}

TEST_F(LeaseTest, TheRealClockDeadlineEndsTheWaitToo) {
  RawHost host(socket_, "");
  // Taken before the context is made, so the 50 ms cannot have started earlier. Only the lower
  // bound is checked, which a slow machine cannot break.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      base::Throws([&] { Lease(base::Context().WithTimeout(50ms), socket_, "t", "/-/lease"); },
                   base::ErrDeadlineExceeded));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(LeaseTest, TheCallersCancellationEndsTheWait) {
  RawHost host(socket_, "");
  std::stop_source stop;
  std::thread cancel([&] {
    // Waits until the host has the whole request, so the cancellation meets the wait for the
    // answer and not the check made before dialling.
    host.Request();
    stop.request_stop();
  });
  EXPECT_TRUE(
      base::Throws([&] { Lease(base::Context(stop.get_token()), socket_, "t", "/-/lease"); },
                   base::ErrCanceled));
  cancel.join();
}

TEST_F(LeaseTest, NoHostOnTheSocketFailsAtOnce) {
  // No host has been started in this test yet, so the socket file does not exist.
  EXPECT_TRUE(base::ThrowsErrno([&] { Lease(base::Context(), socket_, "t", "/-/lease"); }, ENOENT));
  // A socket file whose listener is gone refuses the connection.
  { RawHost gone(socket_, kGranted); }
  EXPECT_TRUE(
      base::ThrowsErrno([&] { Lease(base::Context(), socket_, "t", "/-/lease"); }, ECONNREFUSED));
}

TEST_F(LeaseTest, ATokenWithALineBreakIsNeverSent) {
  // The host listens and would grant the lease, so the failure can only come from the token check,
  // which runs before the client dials.
  RawHost host(socket_, kGranted);
  EXPECT_EQ(
      base::FailureText([&] { Lease(base::Context(), socket_, "t\r\nX-Forged: 1", "/-/lease"); }),
      "client: the host token holds a line break or a NUL");
  host.Hangup();
}

}  // namespace
}  // namespace quav::client
