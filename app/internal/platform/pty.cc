#include "app/internal/platform/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace quav::platform {

namespace {

struct SpawnObjects {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnObjects() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnObjects() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

winsize Size(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  return ws;
}

// Blocks SIGPIPE on this thread while a write runs and takes back one the write raised.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~NoSigpipe() {
    if (!was_pending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::unique_ptr<PtyProcess> PtyProcess::Start(const PtySpec& spec) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master.valid()) throw base::ErrnoError("open pty", errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    throw base::ErrnoError("open pty", errno);
  }
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    throw base::ErrnoError("open pty", rc);
  }
  winsize ws = Size(spec.cols, spec.rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) throw base::ErrnoError("open pty", errno);

  SpawnObjects o;
  // The new session comes first, so that opening the far end makes it the controlling terminal.
  posix_spawnattr_setflags(&o.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&o.attr, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&o.attr, &all);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&o.actions, spec.dir.c_str());
  posix_spawn_file_actions_addopen(&o.actions, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&o.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&o.actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&o.actions, 3);

  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : spec.env) {
    if (e.empty() || e.find('\0') != std::string::npos) continue;
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), &o.actions, &o.attr, argv.data(), envp.data());
  if (rc != 0) throw base::ErrnoError(fmt::format("start {}", spec.path), rc);
  return std::unique_ptr<PtyProcess>(new PtyProcess(pid, std::move(master)));
}

PtyProcess::PtyProcess(pid_t pid, Fd master) : pid_(pid), master_(std::move(master)) {
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) {
    int err = errno;
    Kill();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    throw base::ErrnoError("eventfd", err);
  }
}

PtyProcess::~PtyProcess() {
  Kill();
  if (!reaped_.exchange(true)) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseTerminal();
}

int PtyProcess::Enter() {
  std::lock_guard lock(mu_);
  if (closed_ || !master_.valid()) return -1;
  ++users_;
  return master_.get();
}

void PtyProcess::Leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_) master_.Reset();
}

void PtyProcess::CloseTerminal() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  if (users_ == 0) master_.Reset();
}

bool PtyProcess::WaitReadable() {
  int fd = Enter();
  if (fd < 0) return false;
  bool ok = false;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ok = true;  // the read that follows tells what is wrong
      break;
    }
    if (p[1].revents != 0) break;
    if (p[0].revents != 0) {
      ok = true;
      break;
    }
  }
  Leave();
  return ok;
}

ssize_t PtyProcess::ReadNow(char* buf, size_t n) {
  int fd = Enter();
  if (fd < 0) return -1;
  ssize_t r;
  while ((r = ::read(fd, buf, n)) < 0 && errno == EINTR) {
  }
  int err = errno;
  Leave();
  if (r > 0) return r;
  if (r < 0 && err == EAGAIN) return 0;
  return -1;  // EIO once every holder of the far end is gone
}

size_t PtyProcess::Available() {
  int fd = Enter();
  if (fd < 0) return 0;
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) n = 0;
  Leave();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void PtyProcess::Write(std::string_view data, size_t* written) {
  *written = 0;
  int fd = Enter();
  if (fd < 0) throw base::Error(ErrPtyClosed);
  NoSigpipe guard;
  int err = 0;
  bool closed = false;
  while (*written < data.size()) {
    ssize_t r = ::write(fd, data.data() + *written, data.size() - *written);
    if (r > 0) {
      *written += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) {
      err = errno;
      break;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      err = errno;
      break;
    }
    if (p[1].revents != 0) {
      closed = true;
      break;
    }
  }
  Leave();
  if (closed) throw base::Error(ErrPtyClosed);
  if (err != 0) throw base::ErrnoError("write", err);
}

void PtyProcess::Resize(int cols, int rows) {
  int fd = Enter();
  if (fd < 0) throw base::Error(ErrPtyClosed);
  winsize ws = Size(cols, rows);
  int rc = ::ioctl(fd, TIOCSWINSZ, &ws);
  int err = errno;
  Leave();
  if (rc != 0) throw base::ErrnoError("resize pty", err);
}

int PtyProcess::Wait() {
  // Wait without reaping: the zombie leader keeps the group id taken until Kill has run.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  Kill();
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (rc < 0 || got != pid_) return -1;
  return ExitCodeOf(status);
}

void PtyProcess::Kill() {
  std::lock_guard lock(mu_);
  if (killed_ || reaped_) return;
  killed_ = true;
  ::kill(-pid_, SIGKILL);
}

}  // namespace quav::platform
