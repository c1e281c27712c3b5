/*
 * Runs a program on a pseudo terminal: Start opens and sizes the near end, spawns the program on
 * the far end and takes a process descriptor for its exit. Reads, writes and resizes each bracket
 * their use of the near end with Enter and Leave on the shared descriptor, and give up when Enter
 * answers a negative number, as it does after CloseTerminal. A reader loops over WaitReadable,
 * then ReadNow; ending the program goes through its process group instead.
 */
#include "app/internal/platform/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "base/file.h"

namespace quav::platform {

namespace {

// Both values must fit an unsigned short (0 to 65535); the pixel sizes stay 0.
winsize Size(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  return ws;
}

}  // namespace

std::unique_ptr<PtyProcess> PtyProcess::Start(const PtySpec& spec) {
  // O_NOCTTY keeps the host from taking this terminal as its own controlling one. O_NONBLOCK lets
  // ReadNow and WriteNow return at once with EAGAIN.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master.valid()) throw base::ErrnoError("open pty", errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    throw base::ErrnoError("open pty", errno);
  }
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    throw base::ErrnoError("open pty", rc);
  }
  // Set before the spawn, so that the program finds the right size at its first look.
  winsize ws = Size(spec.cols, spec.rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) throw base::ErrnoError("open pty", errno);

  SpawnSpec child;
  child.path = spec.path;
  child.argv = spec.argv;
  child.dir = spec.dir;
  child.env = spec.env;
  child.terminal = name;
  auto group = GroupProcess::Spawn(child);
  // The leader is unreaped until Wait, so its id cannot name another process meanwhile.
  Fd exit(static_cast<int>(::syscall(SYS_pidfd_open, group->pid(), 0)));
  if (!exit.valid()) throw base::ErrnoError("watch " + spec.path, errno);
  return std::unique_ptr<PtyProcess>(
      new PtyProcess(std::move(group), std::move(master), std::move(exit)));
}

PtyProcess::PtyProcess(std::unique_ptr<GroupProcess> group, Fd master, Fd exit)
    // A failure to make the wake-up descriptor ends the program's group through the group's own
    // destructor.
    : group_(std::move(group)), master_(std::move(master)), exit_(std::move(exit)) {}

PtyProcess::~PtyProcess() {
  group_->Close();
  CloseTerminal();
}

void PtyProcess::CloseTerminal() { master_.Close(); }

int PtyProcess::Hold() { return master_.Enter(); }

void PtyProcess::Release() { master_.Leave(); }

bool PtyProcess::WaitReadable() {
  int fd = master_.Enter();
  if (fd < 0) return false;
  bool ok = false;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {master_.wake_fd(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ok = true;  // the read that follows tells what is wrong
      break;
    }
    // Checked before the terminal, so a close wins even while output is still waiting.
    if (p[1].revents != 0) break;
    // A hang-up (POLLHUP) counts as well: the caller goes on to ReadNow, which reports the end as
    // -1.
    if (p[0].revents != 0) {
      ok = true;
      break;
    }
  }
  master_.Leave();
  return ok;
}

ssize_t PtyProcess::ReadNow(char* buf, size_t n) {
  int fd = master_.Enter();
  if (fd < 0) return -1;
  ssize_t r;
  while ((r = ::read(fd, buf, n)) < 0 && errno == EINTR) {
  }
  // Kept before Leave, whose own calls may change errno.
  int err = errno;
  master_.Leave();
  // A read of 0 bytes falls through to -1, since 0 here means nothing yet; so n must be at least
  // 1.
  if (r > 0) return r;
  if (r < 0 && err == EAGAIN) return 0;
  return -1;  // EIO once every holder of the far end is gone
}

size_t PtyProcess::Available() {
  int fd = master_.Enter();
  if (fd < 0) return 0;
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) n = 0;
  master_.Leave();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void PtyProcess::Write(std::string_view data, size_t* written) {
  *written = 0;
  int fd = master_.Enter();
  if (fd < 0) throw base::Error(ErrPtyClosed);
  int err = master_.WriteAll(fd, data, written);
  master_.Leave();
  if (err == SharedFd::kCut) throw base::Error(ErrPtyClosed);
  if (err != 0) throw base::ErrnoError("write", err);
}

size_t PtyProcess::WriteNow(std::string_view data) {
  int fd = master_.Enter();
  if (fd < 0) throw base::Error(ErrPtyClosed);
  ssize_t n;
  while ((n = ::write(fd, data.data(), data.size())) < 0 && errno == EINTR) {
  }
  int err = errno;
  master_.Leave();
  if (n >= 0) return static_cast<size_t>(n);
  // A full input is no failure: the caller can poll for room through Hold and try again.
  if (err == EAGAIN) return 0;
  throw base::ErrnoError("write", err);
}

void PtyProcess::Resize(int cols, int rows) {
  int fd = master_.Enter();
  if (fd < 0) throw base::Error(ErrPtyClosed);
  winsize ws = Size(cols, rows);
  int rc = ::ioctl(fd, TIOCSWINSZ, &ws);
  int err = errno;
  master_.Leave();
  if (rc != 0) throw base::ErrnoError("resize pty", err);
}

int PtyProcess::Wait() { return group_->Wait(); }

void PtyProcess::Kill() { group_->Close(); }

}  // namespace quav::platform
