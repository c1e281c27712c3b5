#include "app/internal/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/internal/platform/nosigpipe.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/wait.h"

extern char** environ;

namespace quav::platform {

std::exception_ptr ScopeError(const base::Context& ctx) {
  return std::make_exception_ptr(base::ContextError(ctx));
}

base::Error Joined(const base::Sentinel& kind, std::exception_ptr cause) {
  std::string text = fmt::format("{}\n{}", kind.text, base::TextOf(cause));
  return base::Error(kind, std::move(text), std::move(cause));
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGKILL) return kKilledExitCode;
    return 128 + WTERMSIG(status);
  }
  return -1;
}

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw base::ErrnoError("pipe", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string SelfExecutable() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) throw base::ErrnoError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) >= path.size()) throw base::Error("readlink /proc/self/exe: too long");
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string LookPath(std::string_view name, std::string_view path_env) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    size_t start = 0;
    while (start <= path_env.size()) {
      size_t colon = path_env.find(':', start);
      if (colon == std::string_view::npos) colon = path_env.size();
      std::string_view dir = path_env.substr(start, colon - start);
      start = colon + 1;
      if (dir.empty()) continue;
      std::string candidate = fmt::format("{}/{}", dir, name);
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  throw base::Error(
      ErrProgramNotFound,
      fmt::format("{}: executable file not found in the search path", base::Quote(name)));
}

namespace {

// posix_spawn's attribute and file-action objects, released on every way out.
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

}  // namespace

std::unique_ptr<GroupProcess> GroupProcess::Spawn(const SpawnSpec& spec) {
  auto fail = [&](int err) { return base::ErrnoError(fmt::format("start {}", spec.path), err); };

  // The sources are first copied above every target number, so that placing one descriptor
  // never overwrites the source of another; the copies are close-on-exec and go after the start.
  int top = 2;
  for (const auto& [child, host] : spec.fds) top = std::max(top, child);
  std::vector<std::pair<int, Fd>> sources;
  for (const auto& [child, host] : spec.fds) {
    int copy = ::fcntl(host, F_DUPFD_CLOEXEC, top + 1);
    if (copy < 0) throw fail(errno);
    sources.emplace_back(child, Fd(copy));
  }

  SpawnObjects o;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&o.attr, flags);
  posix_spawnattr_setpgroup(&o.attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&o.attr, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&o.attr, &all);

  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&o.actions, spec.dir.c_str());
  if (!spec.terminal.empty()) {
    // The new session comes first, so this first terminal opened becomes the controlling one.
    posix_spawn_file_actions_addopen(&o.actions, 0, spec.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&o.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&o.actions, 0, 2);
  }
  // dup2 clears close-on-exec on the copy it makes; everything above the targets is closed.
  for (const auto& [child, copy] : sources) {
    posix_spawn_file_actions_adddup2(&o.actions, copy.get(), child);
  }
  posix_spawn_file_actions_addclosefrom_np(&o.actions, top + 1);
  // Targets below the top that were not asked for are closed too.
  for (int fd = spec.terminal.empty() ? 0 : 3; fd <= top; ++fd) {
    if (spec.fds.count(fd) == 0) posix_spawn_file_actions_addclose(&o.actions, fd);
  }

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
  if (rc != 0) throw fail(rc);
  return std::unique_ptr<GroupProcess>(new GroupProcess(pid));
}

GroupProcess::~GroupProcess() {
  Close();
  if (!reaped_.exchange(true)) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int GroupProcess::Wait() {
  // Wait without reaping: the zombie leader keeps the group id taken until Close has run.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  Close();
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (rc < 0 || got != pid_) return -1;
  return ExitCodeOf(status);
}

int GroupProcess::Reap() {
  {
    // Marked closed first, so that no kill can reach the group once its id may be reused.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got != pid_) return -1;
  return ExitCodeOf(status);
}

void GroupProcess::Close() {
  std::lock_guard lock(mu_);
  if (closed_ || reaped_) return;
  closed_ = true;
  ::kill(-pid_, SIGKILL);
}

bool GroupProcess::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

SharedFd::SharedFd(Fd fd) : fd_(std::move(fd)) {
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw base::ErrnoError("eventfd", errno);
}

int SharedFd::Enter() {
  std::lock_guard lock(mu_);
  if (closed_ || !fd_.valid()) return -1;
  ++users_;
  return fd_.get();
}

void SharedFd::Leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0 && closed_) fd_.Reset();
}

int SharedFd::WriteAll(int fd, std::string_view data, size_t* written) {
  *written = 0;
  NoSigpipe guard;
  while (*written < data.size()) {
    size_t n = 0;
    int failed = base::WriteAll(fd, data.substr(*written), &n);
    *written += n;
    if (failed == 0) return 0;
    if (failed != EAGAIN) return failed;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return errno;
    if (p[1].revents != 0) return kCut;
  }
  return 0;
}

void SharedFd::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  if (users_ == 0) fd_.Reset();
}

PipeEnd::PipeEnd(Fd fd) : fd_(std::move(fd)) {}

PipeEnd::~PipeEnd() = default;

void PipeEnd::Close() { fd_.Close(); }

size_t PipeEnd::Read(char* buf, size_t n) {
  int fd = fd_.Enter();
  if (fd < 0) return 0;
  size_t got = 0;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {fd_.wake_fd(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if (p[0].revents == 0) continue;
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r > 0) got = static_cast<size_t>(r);
    break;
  }
  fd_.Leave();
  return got;
}

void PipeEnd::Write(std::string_view data, size_t* written) {
  *written = 0;
  int fd = fd_.Enter();
  if (fd < 0) throw base::ErrnoError("write", EBADF);
  // Non-blocking on the host's end only: the child's end is another open file description.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int err = fd_.WriteAll(fd, data, written);
  fd_.Leave();
  if (err == SharedFd::kCut) err = EBADF;
  if (err != 0) throw base::ErrnoError("write", err);
}

WritingToken::WritingToken(const base::Sentinel& not_delivered, const base::Sentinel& uncertain)
    : not_delivered_(not_delivered), uncertain_(uncertain) {}

WritingToken::~WritingToken() {
  if (!task_.joinable()) return;
  // A write in progress finishes first: the task looks at its stop token only between writes.
  task_.request_stop();
  task_.join();
}

void WritingToken::Work(std::stop_token stop) {
  const base::Context own(std::move(stop));
  std::unique_lock lock(mu_);
  for (;;) {
    base::Wait(cv_, lock, own, [&] { return job_ != nullptr; });
    if (job_ == nullptr) return;  // stopped
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    std::shared_ptr<Result> result = std::move(result_);
    lock.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard l(result->mu);
      result->done = true;
      result->error = error;
    }
    result->cv.notify_all();
    lock.lock();
    held_ = false;
    cv_.notify_all();
  }
}

void WritingToken::Write(const base::Context& ctx, std::function<void()> write) {
  std::unique_lock lock(mu_);
  bool got = base::Wait(cv_, lock, ctx, [&] { return !held_; });
  if (!got || ctx.Done()) throw Joined(not_delivered_, ScopeError(ctx));
  held_ = true;
  auto result = std::make_shared<Result>();
  job_ = std::move(write);
  result_ = result;
  if (!task_.joinable()) task_ = std::jthread([this](std::stop_token stop) { Work(stop); });
  lock.unlock();
  cv_.notify_all();

  std::unique_lock rl(result->mu);
  if (!base::Wait(result->cv, rl, ctx, [&] { return result->done; })) {
    throw Joined(uncertain_, ScopeError(ctx));
  }
  if (result->error) std::rethrow_exception(result->error);
}

}  // namespace quav::platform
