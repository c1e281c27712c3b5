#include "app/ui/cli/confirm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace quav::cli {
namespace {

using namespace std::chrono_literals;

// A pipe whose ends the test holds.
struct Pipe {
  base::Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw base::ErrnoError("pipe", errno);
    read = base::Fd(fds[0]);
    write = base::Fd(fds[1]);
  }
};

void WriteAll(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

TEST(ConfirmationInput, ReadsLinesFromAPipe) {
  Pipe p;
  WriteAll(p.write.get(), "yes\r\nno\nlast");
  p.write = base::Fd();
  ConfirmationInput in(base::Context{}, p.read.get());
  EXPECT_EQ(in.ReadLine(), "yes");
  EXPECT_EQ(in.ReadLine(), "no");
  EXPECT_EQ(in.ReadLine(), "last");
  EXPECT_EQ(in.ReadLine(), std::nullopt);
}

TEST(ConfirmationInput, KeepsABoundedLineAndLeavesTheNextOne) {
  Pipe p;
  std::thread writer([fd = p.write.get()] {
    std::string big(ConfirmationInput::kMaxLine + 100, 'y');
    big += "\nnext\n";
    (void)!::write(fd, big.data(), big.size());
  });
  ConfirmationInput in(base::Context{}, p.read.get());
  std::optional<std::string> line = in.ReadLine();
  writer.join();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), ConfirmationInput::kMaxLine);
  EXPECT_EQ(in.ReadLine(), "next");
}

TEST(ConfirmationInput, AnEndedContextReadsNothing) {
  Pipe p;
  WriteAll(p.write.get(), "yes\n");
  std::stop_source stop;
  stop.request_stop();
  ConfirmationInput in(base::Context(stop.get_token()), p.read.get());
  char c;
  EXPECT_THROW(in.Read(&c, 1), base::Error);
  try {
    in.ReadLine();
    FAIL() << "read after the end";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.what();
  }
  // The answer is still there for whoever reads next.
  EXPECT_EQ(::read(p.read.get(), &c, 1), 1);
}

TEST(ConfirmationInput, CancellationEndsAWaitingRead) {
  Pipe p;  // nothing is ever written
  std::stop_source stop;
  ConfirmationInput in(base::Context(stop.get_token()), p.read.get());
  // Whether the stop comes before the read waits or while it does, the read ends with it.
  std::jthread canceller([&stop] { stop.request_stop(); });
  EXPECT_THROW(in.ReadLine(), base::Error);
}

TEST(ConfirmationInput, APassedDeadlineEndsAWaitingRead) {
  Pipe p;
  base::FakeTime clock(base::RealTime().Now());
  base::Context ctx = base::Context{}.On(clock).WithTimeout(1s);
  ConfirmationInput in(ctx, p.read.get());
  std::jthread mover([&clock] { clock.Advance(2s); });
  try {
    in.ReadLine();
    FAIL() << "read past the deadline";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.what();
  }
}

// A pseudo terminal whose far end a forked child takes as its controlling terminal.
class Terminal {
 public:
  Terminal() {
    master_ = base::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      throw base::ErrnoError("open pty", errno);
    }
    name_ = ::ptsname(master_.get());
  }
  int master() const { return master_.get(); }

  // Runs body in a child that leads a session on the terminal with SIGINT ending ctx, as the
  // program's entry makes it; the child's exit code is what body answers (1 when it throws).
  // ready is written by the child once body may be typed at.
  pid_t Fork(const std::function<int(const base::Context&, int fd, int ready)>& body, int ready) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int rc = 1;
    try {
      ::setsid();
      int fd = ::open(name_.c_str(), O_RDWR);
      if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(90);
      // SIGINT is taken by a thread of its own, as the entry does, and ends the context.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      std::stop_source stop;
      std::thread waiter([&set, &stop] {
        int sig = 0;
        sigwait(&set, &sig);
        stop.request_stop();
      });
      waiter.detach();
      rc = body(base::Context(stop.get_token()), fd, ready);
    } catch (...) {
    }
    ::_exit(rc);
  }

  // Waits until the child says it is ready.
  static void AwaitReady(int fd) {
    char c;
    ASSERT_EQ(::read(fd, &c, 1), 1);
  }

  static int ExitCode(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

 private:
  base::Fd master_;
  std::string name_;
};

bool Interrupting(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ISIG) != 0;
}

// The child's body: turns the interrupt character off (as a program that read a secret might
// have left it), reads one answer with Ctrl-C on, and checks that the mode is back after.
int AskOnce(const base::Context& ctx, int fd, int ready) {
  termios t{};
  ::tcgetattr(fd, &t);
  t.c_lflag &= ~ISIG;
  ::tcsetattr(fd, TCSANOW, &t);
  int rc = 0;
  {
    ConfirmationInput in(ctx, fd);
    if (!Interrupting(fd)) return 91;
    (void)!::write(ready, "r", 1);
    try {
      std::optional<std::string> answer = in.ReadLine();
      rc = answer == "yes" ? 0 : 92;
    } catch (const base::Error& e) {
      rc = base::Is(e, base::ErrCanceled) ? 130 : 93;
    }
  }
  if (Interrupting(fd)) return 94;  // the mode found at the start is back
  return rc;
}

TEST(ConfirmationInputOnATerminal, ReadsTheAnswer) {
  Terminal term;
  Pipe ready;
  pid_t pid = term.Fork(AskOnce, ready.write.get());
  ready.write = base::Fd();
  Terminal::AwaitReady(ready.read.get());
  WriteAll(term.master(), "yes\n");
  EXPECT_EQ(Terminal::ExitCode(pid), 0);
}

TEST(ConfirmationInputOnATerminal, CtrlCCancelsAndRestoresTheMode) {
  Terminal term;
  Pipe ready;
  pid_t pid = term.Fork(AskOnce, ready.write.get());
  ready.write = base::Fd();
  Terminal::AwaitReady(ready.read.get());
  WriteAll(term.master(), "ye\x03");
  EXPECT_EQ(Terminal::ExitCode(pid), 130);
  // The terminal's mode is shared by both ends: the interrupt character is off again.
  EXPECT_FALSE(Interrupting(term.master()));
}

}  // namespace
}  // namespace quav::cli
