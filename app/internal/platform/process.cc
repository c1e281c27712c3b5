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
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "app/internal/platform/groups.h"
#include "app/internal/platform/nosigpipe.h"
#include "base/file.h"
#include "base/number.h"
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
  if (spec.end_with_host) return SpawnEndingWithHost(spec);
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

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::string stat;
  try {
    stat = base::ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command name may hold spaces and parentheses: the fields count from after its last ")".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  ProcStat out;
  for (int field = 3; field <= 22; ++field) {
    size_t at = rest.find_first_not_of(' ');
    if (at == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(at);
    std::string_view value = rest.substr(0, std::min(rest.find(' '), rest.size()));
    rest.remove_prefix(value.size());
    if (field == 3) {
      out.state = value.front();
    } else if (field == 5 || field == 6) {
      std::optional<pid_t> id = base::ParseDecimal<pid_t>(value);
      if (!id) return std::nullopt;
      (field == 5 ? out.group : out.session) = *id;
    } else if (field == 22) {
      std::optional<uint64_t> start = base::ParseDecimal<uint64_t>(value);
      if (!start) return std::nullopt;
      out.start = *start;
    }
  }
  return out;
}

std::optional<uint64_t> StartTime(pid_t pid) {
  std::optional<ProcStat> s = ReadProcStat(pid);
  if (!s) return std::nullopt;
  return s->start;
}

std::string HostIdentity() {
  // Worked out again in a process forked from one that had it.
  static std::mutex mu;
  static pid_t of = 0;
  static std::string identity;
  std::lock_guard lock(mu);
  if (of != ::getpid()) {
    of = ::getpid();
    identity = fmt::format("{}.{}", of, StartTime(of).value_or(0));
  }
  return identity;
}

namespace {

// The guard's shell and what it runs. The shell the child starts puts the guard in the
// background and leaves at once, so that the guard is not the harness's child (a harness that
// waits for all its children would wait on it for ever). The guard reads its pipe (descriptor
// 3), which ends only when the last holder of the other end, the host, is gone. It then kills
// every process that carries the group's mark ($2) in its environment, which finds what left
// the group for a session of its own (a harness may run its tools so), again until none is left
// (each may have started more meanwhile), and last its own process group, so it needs no group
// id and can only reach its own group. It ignores every signal another process may send, so
// that only a kill ends it early.
constexpr const char* kGuardShell = "/bin/sh";
constexpr const char* kGuardScript =
    "(read line <&3; n=0; "
    "while [ -n \"$2\" ] && [ $n -lt 20 ]; do "
    "pids=$(grep -laF -e \"$2\" /proc/[0-9]*/environ 2>/dev/null); [ -n \"$pids\" ] || break; "
    "for f in $pids; do f=${f#/proc/}; kill -9 \"${f%/environ}\" 2>/dev/null; done; "
    "n=$((n + 1)); done; "
    "kill -9 0) &";
constexpr const char* kGuardName = "quav-group-guard";
// The guard's environment: the path its search for grep takes, and no mark of course.
constexpr const char* kGuardPath = "PATH=/usr/bin:/bin";

}  // namespace

std::string GuardCommandLine(std::string_view host_identity, std::string_view mark) {
  std::string line;
  for (std::string_view a :
       {std::string_view(kGuardShell), std::string_view("-c"), std::string_view(kGuardScript),
        std::string_view(kGuardName), host_identity, mark}) {
    line.append(a);
    line.push_back('\0');
  }
  return line;
}

namespace {

// The thread that starts every group that ends with the host. A child's death signal follows the
// thread that started it, not the process: from a task that ends, it would kill the child as the
// task ends. This thread lasts until the program's static objects go at its exit, and keeps every
// signal blocked, so that a child starts with them all blocked and none of the host's handlers
// runs in it before it has set its own.
class Starter {
 public:
  static Starter& Get() {
    static Starter starter;
    return starter;
  }

  // Runs fn on the thread and waits for it; fn must not throw.
  void Run(const std::function<void()>& fn) {
    Job job{&fn};
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return job_ == nullptr; });
    job_ = &job;
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;  // guarded by mu_
  };

  Starter() {
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    thread_ = std::jthread([this](std::stop_token stop) { Work(stop); });
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
  }

  void Work(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return job_ != nullptr; })) {
      (*job_->fn)();
      job_->done = true;
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;  // guards job_ and each job's done
  std::condition_variable_any cv_;
  Job* job_ = nullptr;   // the job handed over, until it is done
  std::jthread thread_;  // last: it uses the members above
};

// Everything the child needs, made before it starts. It is a vfork child: it shares the host's
// memory (a fork would copy the page tables of the whole host, to be thrown away at the exec)
// and runs on the stack of the starting thread, which waits meanwhile with every signal blocked.
// So it only makes system calls, allocates nothing and writes nothing the host reads meanwhile.
struct ChildPlan {
  pid_t host = 0;
  bool new_session = true;
  const char* dir = nullptr;                                 // none: stay
  const char* terminal = nullptr;                            // none: no terminal
  const std::vector<std::pair<int, Fd>>* sources = nullptr;  // target and the copy to place there
  const std::vector<int>* unwanted = nullptr;                // targets' numbers to close
  int top = 2;      // above it, everything but `status` is closed
  int status = -1;  // the write end of the pipe that reports a failure before the program runs
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  char* const* guard_argv = nullptr;
  const posix_spawn_file_actions_t* guard_actions = nullptr;
  const posix_spawnattr_t* guard_attr = nullptr;
  char* const* guard_env = nullptr;
};

[[noreturn]] void ChildFailed(int status, int err) {
  [[maybe_unused]] ssize_t n = ::write(status, &err, sizeof err);
  ::_exit(127);
}

void SetAllSignals(void (*action)(int), bool synchronous_too) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (!synchronous_too && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL ||
                             sig == SIGTRAP || sig == SIGSYS || sig == SIGCHLD)) {
      continue;
    }
    ::sigaction(sig, &sa, nullptr);  // the C library's own signals refuse: nothing to do there
  }
}

// In the child: the guard, started in the child's group with everything made before. Without a
// guard the death signal and the ledger still hold.
void StartGuard(const ChildPlan& p) {
  SetAllSignals(SIG_IGN, false);
  pid_t shell = -1;
  if (::posix_spawn(&shell, kGuardShell, p.guard_actions, p.guard_attr, p.guard_argv,
                    p.guard_env) == 0) {
    int status;
    while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
  }
  SetAllSignals(SIG_DFL, true);
}

[[noreturn]] void StartChild(const ChildPlan& p) {
  // First the death signal, then the look at the parent: a host that died before the signal was
  // set has already given the child to another parent, and nothing would kill it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFailed(p.status, errno);
  if (::getppid() != p.host) ::_exit(127);
  if (p.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) ChildFailed(p.status, errno);
  if (p.guard_argv != nullptr) StartGuard(p);
  SetAllSignals(SIG_DFL, true);
  if (p.dir != nullptr && ::chdir(p.dir) != 0) ChildFailed(p.status, errno);
  if (p.terminal != nullptr) {
    // In a new session the first terminal opened becomes the controlling one.
    int t = ::open(p.terminal, O_RDWR);
    if (t < 0) ChildFailed(p.status, errno);
    for (int fd = 0; fd <= 2; ++fd) {
      if (t != fd && ::dup2(t, fd) < 0) ChildFailed(p.status, errno);
    }
  }
  // dup2 clears close-on-exec on the copy it makes.
  for (const auto& [child, copy] : *p.sources) {
    if (::dup2(copy.get(), child) < 0) ChildFailed(p.status, errno);
  }
  for (int fd : *p.unwanted) ::close(fd);
  if (p.status > p.top + 1) ::close_range(p.top + 1, p.status - 1, 0);
  ::close_range(p.status + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  ChildFailed(p.status, errno);
}

}  // namespace

std::unique_ptr<GroupProcess> GroupProcess::SpawnEndingWithHost(const SpawnSpec& spec) {
  auto fail = [&](int err) { return base::ErrnoError(fmt::format("start {}", spec.path), err); };

  // As in Spawn: the sources are first copied above every target number.
  int top = 2;
  for (const auto& [child, host] : spec.fds) top = std::max(top, child);
  std::vector<std::pair<int, Fd>> sources;
  for (const auto& [child, host] : spec.fds) {
    int copy = ::fcntl(host, F_DUPFD_CLOEXEC, top + 1);
    if (copy < 0) throw fail(errno);
    sources.emplace_back(child, Fd(copy));
  }
  std::vector<int> unwanted;
  for (int fd = spec.terminal.empty() ? 0 : 3; fd <= top; ++fd) {
    if (spec.fds.count(fd) == 0) unwanted.push_back(fd);
  }
  Pipe status = MakePipe();
  Fd status_write(::fcntl(status.write.get(), F_DUPFD_CLOEXEC, top + 1));
  if (!status_write.valid()) throw fail(errno);
  status.write.Reset();
  Pipe guard = MakePipe();

  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : spec.env) {
    if (e.empty() || e.find('\0') != std::string::npos) continue;
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  const std::string identity = HostIdentity();
  std::string guard_args[] = {kGuardShell, "-c", kGuardScript, kGuardName, identity, spec.mark};
  std::vector<char*> guard_argv;
  for (std::string& a : guard_args) guard_argv.push_back(a.data());
  guard_argv.push_back(nullptr);
  std::string guard_path = kGuardPath;
  char* guard_env[] = {guard_path.data(), nullptr};
  // The guard's shell: its pipe as descriptor 3 (moved first, as it may be one of 0 to 2), the
  // rest /dev/null, out of the harness's folder, with no signal blocked.
  SpawnObjects g;
  posix_spawn_file_actions_adddup2(&g.actions, guard.read.get(), 3);
  posix_spawn_file_actions_addopen(&g.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&g.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&g.actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&g.actions, "/");
  posix_spawn_file_actions_addclosefrom_np(&g.actions, 4);
  posix_spawnattr_setflags(&g.attr, POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&g.attr, &none);

  ChildPlan plan;
  plan.host = ::getpid();
  plan.new_session = spec.new_session;
  plan.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  plan.terminal = spec.terminal.empty() ? nullptr : spec.terminal.c_str();
  plan.sources = &sources;
  plan.unwanted = &unwanted;
  plan.top = top;
  plan.status = status_write.get();
  plan.path = spec.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.guard_argv = guard_argv.data();
  plan.guard_actions = &g.actions;
  plan.guard_attr = &g.attr;
  plan.guard_env = guard_env;

  pid_t pid = -1;
  int start_err = 0;
  Starter::Get().Run([&] {
    pid = ::vfork();
    if (pid == 0) StartChild(plan);
    if (pid < 0) start_err = errno;
  });
  if (pid < 0) throw fail(start_err);
  status_write.Reset();
  guard.read.Reset();

  // Nothing comes once the program runs (the pipe closes on exec); a failure before sends its
  // errno.
  int child_err = 0;
  size_t got = 0;
  while (got < sizeof child_err) {
    ssize_t n = ::read(status.read.get(), reinterpret_cast<char*>(&child_err) + got,
                       sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    // The child may have made its group, and a guard in it, before it failed.
    ::kill(-pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw fail(got == sizeof child_err ? child_err : EIO);
  }

  std::unique_ptr<GroupProcess> proc(new GroupProcess(pid));
  proc->guard_ = std::move(guard.write);
  if (spec.ledger) {
    proc->ledger_ = spec.ledger;
    proc->ledger_->Add(pid, StartTime(pid).value_or(0), spec.mark);
  }
  return proc;
}

void GroupProcess::Released() {
  if (ledger_) ledger_->Remove(pid_);
  // The guard is gone with its group; its pipe closes without anyone to read it.
  guard_.Reset();
}

GroupProcess::~GroupProcess() {
  Close();
  if (!reaped_.exchange(true)) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Released();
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
  Released();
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

Fd GroupProcess::EndFd() const {
  Fd end(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!end.valid()) throw base::ErrnoError(fmt::format("watch {}", pid_), errno);
  return end;
}

void GroupProcess::LetGo() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  reaped_ = true;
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

size_t PipeEnd::Read(char* buf, size_t n, bool ready) {
  int fd = fd_.Enter();
  if (fd < 0) return 0;
  size_t got = 0;
  if (ready) {
    // Non-blocking on the host's end only, as for writes: a read that finds nothing waits below.
    // Once set it stays, so the mode is looked at only by the first such read.
    if (!nonblocking_.load(std::memory_order_relaxed)) {
      int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0 && (fl & O_NONBLOCK) == 0) fl = ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
      if (fl >= 0) nonblocking_.store(true, std::memory_order_relaxed);
    }
    ssize_t r;
    do {
      r = ::read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r >= 0 || errno != EAGAIN) {
      if (r > 0) got = static_cast<size_t>(r);
      fd_.Leave();
      return got;
    }
  }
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

bool PipeEnd::Pause(base::Duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd_.wake_fd(), POLLIN, 0};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return false;
    if (rc < 0 && errno != EINTR) return true;
  }
}

void PipeEnd::Write(std::string_view data, size_t* written) { Put(data, written, true); }

bool PipeEnd::TryWrite(std::string_view data, size_t* written) { return Put(data, written, false); }

bool PipeEnd::Put(std::string_view data, size_t* written, bool wait) {
  *written = 0;
  int fd = fd_.Enter();
  if (fd < 0) throw base::ErrnoError("write", EBADF);
  // Non-blocking on the host's end only: the child's end is another open file description.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int err = 0;
  if (wait) {
    err = fd_.WriteAll(fd, data, written);
  } else {
    NoSigpipe guard;
    err = base::WriteAll(fd, data, written);
  }
  fd_.Leave();
  if (!wait && err == EAGAIN) return false;
  if (err == SharedFd::kCut) err = EBADF;
  if (err != 0) throw base::ErrnoError("write", err);
  return true;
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

void WritingToken::take(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  bool got = base::Wait(cv_, lock, ctx, [&] { return !held_; });
  if (!got || ctx.Done()) throw Joined(not_delivered_, ScopeError(ctx));
  held_ = true;
}

void WritingToken::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void WritingToken::hand(const base::Context& ctx, std::function<void()> write) {
  auto result = std::make_shared<Result>();
  {
    std::lock_guard lock(mu_);
    job_ = std::move(write);
    result_ = result;
    if (!task_.joinable()) task_ = std::jthread([this](std::stop_token stop) { Work(stop); });
  }
  cv_.notify_all();

  std::unique_lock rl(result->mu);
  if (!base::Wait(result->cv, rl, ctx, [&] { return result->done; })) {
    throw Joined(uncertain_, ScopeError(ctx));
  }
  if (result->error) std::rethrow_exception(result->error);
}

void WritingToken::Write(const base::Context& ctx, std::function<void()> write) {
  take(ctx);
  hand(ctx, std::move(write));
}

void WritingToken::Write(const base::Context& ctx, const std::function<bool()>& now,
                         std::function<void()> rest) {
  take(ctx);
  bool done = false;
  try {
    done = now();
  } catch (...) {
    release();
    throw;
  }
  if (done) {
    release();
    return;
  }
  hand(ctx, std::move(rest));
}

}  // namespace quav::platform
