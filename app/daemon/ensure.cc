/*
 * Joins the host that answers on a socket or, when none does, spawns one in a session of its own
 * and polls the socket until it answers, ends or runs out of time. Ensure prepares the log, the
 * program path and the environment, then runs two loops: one up to the limit, and one after the
 * starter pipe is closed, which ends in a kill. A watch task reaps the spawned process and reports
 * its end through a mutex-guarded flag that both loops wait on. Relaunch shares the log,
 * environment and watch steps but does not wait. A small JSON record, kept separately, says where
 * a host serves.
 */
#include "app/daemon/ensure.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "app/daemon/private_files.h"
#include "app/internal/platform/process.h"
#include "base/ascii.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/tasks.h"
#include "base/wait.h"

// POSIX leaves it to the program to declare environ; Environment walks it.
extern char** environ;

namespace quav::daemon {

namespace {

// LastLine reads forward from its offset, so when more than 1 MiB was appended the line quoted is
// the last one within the first 1 MiB.
constexpr size_t kLogReadLimit = 1024 * 1024;
constexpr size_t kLineLimit = 500;
// Ensure adds this entry because its host gets a pipe as standard input; Relaunch does not add it,
// as its process reads /dev/null.
constexpr char kWaitsOnStdin[] = "QUAV_UI_WAITS_ON_STDIN";
constexpr size_t kServedAtLimit = 64 * 1024;

// Find throws here, so SwitchBeforeStart returns the given program without reaching Switch.
class NoInstall : public Installs {
 public:
  std::string Stable(const std::string& exe, const std::string&,
                     const std::string&) const override {
    return exe;
  }
  std::unique_ptr<Install> Find(const std::string& exe, const std::string&,
                                const std::string&) const override {
    throw base::Error("daemon: " + exe + " belongs to no install");
  }
};

const Installs& LookupsOf(const Installs* given) { return given ? *given : NoInstalls(); }

// Looks at the file name alone, so a folder called x.test does not count. "/a/QUAV.TEST.EXE"
// becomes "quav.test.exe" and matches the second suffix.
bool IsTestBinary(const std::string& exe) {
  std::string base = std::filesystem::path(exe).filename().string();
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return base.ends_with(".test") || base.ends_with(".test.exe");
}

void RefuseTestBinary(const std::string& exe) {
  if (IsTestBinary(exe)) throw base::Error("daemon: refusing to start a host from a test binary");
}

void MakeParent(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent: it lies in the current folder, and there is nothing to
  // make.
  if (!dir.empty()) base::MakeDirs(dir, 0700);
}

base::Fd OpenLog(const std::string& path) {
  // O_APPEND puts each write at the current end, so processes sharing the log do not overwrite one
  // another. The mode counts only when the file is created.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    base::ErrnoError cause("open " + path, errno);
    throw base::Error(fmt::format("daemon: host log {}: {}", path, cause.text()),
                      std::make_exception_ptr(cause));
  }
  return fd;
}

// The cause goes into the text and is also attached, so a caller can still test for it.
base::Error StartFailed(const std::string& exe, const std::exception_ptr& cause) {
  return base::Error(fmt::format("daemon: start {}: {}", exe, base::TextOf(cause)), cause);
}

// This process's environment, with the given entries instead of any of the same name.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      // The compared prefix includes the '=': "PATH=/b" replaces "PATH=/a" but leaves "PATHEXT=x"
      // alone. Entries must therefore have the form NAME=VALUE.
      return entry.starts_with(x.substr(0, x.find('=') + 1));
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// When a started process has ended.
struct ExitSignal {
  std::mutex mu;  // guards exited
  std::condition_variable_any cv;
  bool exited = false;
};

// The watches of the processes this process started: a host that answered outlives the call
// that started it, and is reaped when it ends while this process runs. As this process ends the
// watches stop, and what they watched runs on.
base::Tasks& Watches() {
  static base::Tasks watches;
  return watches;
}

std::shared_ptr<ExitSignal> Watch(std::shared_ptr<platform::GroupProcess> proc) {
  auto signal = std::make_shared<ExitSignal>();
  // Taken before proc is moved into the task below.
  auto end = std::make_shared<base::Fd>(proc->EndFd());
  Watches().Start([proc = std::move(proc), end, signal](std::stop_token stop) {
    // When the wait ends without the descriptor becoming ready, as on a stop request, the process
    // is let go and exited stays false.
    if (base::AwaitFd(end->get(), POLLIN, base::Context(stop)) != 0) {
      proc->LetGo();
      return;
    }
    // Reaping comes before the flag is set, so whoever sees exited may rely on the process being
    // gone.
    proc->Wait();
    std::lock_guard lock(signal->mu);
    signal->exited = true;
    signal->cv.notify_all();
  });
  return signal;
}

std::string LogSentence(const std::string& log, int64_t offset) {
  std::string line = LastLine(log, offset);
  // Must stay the same text as LastLine returns for an empty log. The wording differs because the
  // host may still be running.
  if (line == "it wrote nothing") return "it has written nothing yet";
  return "it last wrote: " + line;
}

// The host joined; none while no host answers. A host that answers but stays busy is joined
// without a lease: it runs, so none is to be started or waited for in its place.
std::optional<Joined> TryJoin(const base::Context& ctx, const std::string& socket) {
  try {
    // An expired or cancelled context also ends up as "no host" here, so callers check their
    // context after a failed try.
    return Join(ctx, socket, kLeasePath);
  } catch (const std::exception&) {
    return std::nullopt;  // no host answers yet
  }
}

// The value of NAME in NAME=VALUE entries; the last entry wins, as it does for the child.
std::optional<std::string> EntryOf(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& e : env) {
    // The size test guards the index, and the '=' test keeps PATH from matching "PATHEXT=x".
    // "PATH=" is found with an empty value, which differs from not found.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      found = e.substr(name.size() + 1);
    }
  }
  return found;
}

// An unset b is a timer that is not running, and a stands.
base::Instant Earliest(base::Instant a, const std::optional<base::Instant>& b) {
  return b && *b < a ? *b : a;
}

}  // namespace

void KeepServedAt(const std::string& config_dir, const ServedAt& at) {
  base::MakeDirs(config_dir, 0700);
  WritePrivate(base::JoinPath(config_dir, kServedAtName), base::record_json::Encode(at));
}

void DropServedAt(const std::string& config_dir, const ServedAt& at) noexcept {
  std::optional<ServedAt> kept = ReadServedAt(config_dir);
  // A system may reuse a pid, so the socket has to match as well; data_dir is not compared.
  if (!kept || kept->pid != at.pid || kept->socket != at.socket) return;
  ::unlink(base::JoinPath(config_dir, kServedAtName).c_str());
}

std::optional<ServedAt> ReadServedAt(const std::string& config_dir) noexcept {
  try {
    // Unknown members are skipped, so a record with additional ones still reads. The function is
    // noexcept, so failures have to be turned into "none" here.
    return base::record_json::Decode<ServedAt>(
        base::ReadRegularFile(base::JoinPath(config_dir, kServedAtName), kServedAtLimit),
        {.skip_unknown = true});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Installs& NoInstalls() {
  static const NoInstall none;
  return none;
}

std::string LastLine(const std::string& path, int64_t offset) {
  // O_NONBLOCK keeps the open from hanging should the path name a FIFO without a writer.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return "its log cannot be read";
  std::string text;
  text.resize(kLogReadLimit);
  size_t got = 0;
  while (got < kLogReadLimit) {
    ssize_t r = ::pread(fd.get(), text.data() + got, kLogReadLimit - got,
                        static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    // End of file and a read error both stop the loop; what was read so far is still used.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  text.resize(got);
  auto trim = [](std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
  };
  // Trimming the whole text first makes the last newline the one before the last non-blank line:
  // "one\ntwo  \n\n" becomes "one\ntwo", which yields "two".
  std::string_view all = trim(text);
  std::string_view line =
      trim(all.substr(all.rfind('\n') == std::string_view::npos ? 0 : all.rfind('\n') + 1));
  if (line.starts_with("quav: ")) line.remove_prefix(6);
  if (line.empty()) return "it wrote nothing";
  // Measured in bytes after the prefix is gone: "quav: " and 600 letters give 500 letters and the
  // ellipsis.
  if (line.size() > kLineLimit) return std::string(line.substr(0, kLineLimit)) + "\u2026";
  return std::string(line);
}

std::vector<std::string> ScopePrefix(const std::vector<std::string>& env) {
  std::optional<std::string> runtime = EntryOf(env, "XDG_RUNTIME_DIR");
  // An empty result tells Ensure to start the host directly, so no failure in here stops a start.
  if (!runtime || runtime->empty() || !base::IsAbsPath(*runtime)) return {};
  // The user manager's own socket: present exactly while the manager runs.
  struct stat st {};
  if (::stat((*runtime + "/systemd/private").c_str(), &st) != 0) return {};
  std::string run;
  try {
    run = platform::LookPath("systemd-run", EntryOf(env, "PATH").value_or(""));
  } catch (const std::exception&) {
    return {};
  }
  // "--" ends systemd-run's own options, so the host's "--socket=..." is not taken for one.
  // --quiet keeps its messages out of the log that LastLine quotes.
  return {run, "--user", "--scope", "--quiet", "--collect", "--"};
}

std::string SwitchBeforeStart(const EnsureOptions& opts) {
  const Installs& lookups = LookupsOf(opts.Lookups);
  std::unique_ptr<Install> install;
  try {
    install = lookups.Find(opts.Exe, opts.Version, opts.Root);
  } catch (const std::exception&) {
    return opts.Exe;
  }
  try {
    // A failed switch does not stop the start: the notice is written and the current release is
    // used.
    install->Switch();
  } catch (const std::exception& e) {
    if (opts.Out)
      opts.Out(
          fmt::format("quav: the prepared release was left for the next start: {}\n", e.what()));
  }
  // Asked after Switch, which may have changed the current release.
  return lookups.Stable(opts.Exe, opts.Version, opts.Root);
}

std::string StartExe(const EnsureOptions& opts) {
  if (opts.SwitchPrepared) return SwitchBeforeStart(opts);
  return LookupsOf(opts.Lookups).Stable(opts.Exe, opts.Version, opts.Root);
}

Joined Ensure(const base::Context& ctx, const EnsureOptions& opts) {
  // Tried before any check or folder is made, so a running host is joined even when opts.Exe would
  // be refused.
  if (auto joined = TryJoin(ctx, opts.Socket)) return std::move(*joined);

  // Refusing before the folders are made leaves nothing behind on disk.
  RefuseTestBinary(opts.Exe);
  MakeParent(opts.Socket);
  MakeParent(opts.Log);
  base::Fd log = OpenLog(opts.Log);
  int64_t offset = 0;
  // The size before the spawn marks where this host's output begins, so messages do not quote
  // earlier hosts. If fstat fails, the offset stays 0.
  if (struct stat st{}; ::fstat(log.get(), &st) == 0) offset = st.st_size;

  const std::string exe = StartExe(opts);
  platform::Pipe starter;
  try {
    starter = platform::MakePipe();
  } catch (const std::exception&) {
    throw StartFailed(opts.Exe, std::current_exception());
  }
  platform::SpawnSpec spec;
  std::vector<std::string> extra = opts.Env;
  extra.push_back(std::string(kWaitsOnStdin) + "=1");
  spec.env = Environment(extra);
  if (opts.OwnScope) spec.argv = ScopePrefix(spec.env);
  // systemd-run runs the host in the process it started: the pid, session and pipe stay.
  spec.path = spec.argv.empty() ? exe : spec.argv.front();
  spec.argv.push_back(exe);
  spec.argv.push_back("serve");
  spec.argv.insert(spec.argv.end(), opts.Args.begin(), opts.Args.end());
  // The write end is not handed over: a host holding it itself would never see its input end.
  spec.fds = {{0, starter.read.get()}, {1, log.get()}, {2, log.get()}};
  spec.new_session = true;
  std::shared_ptr<platform::GroupProcess> proc;
  try {
    proc = platform::GroupProcess::Spawn(spec);
  } catch (const std::exception&) {
    throw StartFailed(opts.Exe, std::current_exception());
  }
  starter.read.Reset();
  log.Reset();
  // The write end lives as long as this call: its end tells the host its starter stopped waiting.
  base::Fd& waiting = starter.write;
  std::shared_ptr<ExitSignal> exit;
  try {
    // The task gets its own share of proc; this one is kept for the kill at the end.
    exit = Watch(proc);
  } catch (const std::exception&) {
    throw StartFailed(opts.Exe, std::current_exception());
  }

  const EnsureTimes& times = opts.Times;
  const base::Duration limit =
      opts.Within > base::Duration::zero() ? opts.Within : times.DefaultWithin;
  base::TimeSource& clock = ctx.clock();
  // Ends at the limit or with the caller's context; ctx is kept apart to tell the two cases from
  // each other afterwards.
  const base::Context limited = ctx.WithTimeout(limit);
  base::Instant next_tick = base::Later(clock.Steady(), times.Tick);
  std::optional<base::Instant> notice_at;
  // A set notice_at also implies that opts.Out is callable, which the notice below relies on.
  if (opts.Out && limit > times.Notice) notice_at = base::Later(clock.Steady(), times.Notice);
  std::optional<base::Instant> after_exit_at;
  bool exited = false;

  for (;;) {
    if (auto joined = TryJoin(limited, opts.Socket)) return std::move(*joined);
    bool try_again = false;
    while (!try_again && !limited.Done()) {
      bool just_exited;
      {
        std::unique_lock lock(exit->mu);
        base::WaitUntil(exit->cv, lock, limited,
                        Earliest(Earliest(next_tick, notice_at), after_exit_at),
                        [&] { return !exited && exit->exited; });
        just_exited = !exited && exit->exited;
      }
      if (limited.Done()) break;
      const base::Instant now = clock.Steady();
      if (just_exited) {
        // Another host may yet take the socket: the started one may have stepped aside for it.
        exited = true;
        after_exit_at = base::Later(now, times.AfterExit);
        continue;
      }
      // With the default times, 2 s of grace and a 50 ms tick leave room for about 40 more tries
      // before this.
      if (after_exit_at && now >= *after_exit_at) {
        throw base::Error(fmt::format("daemon: the host stopped as it started: {} (its log: {})",
                                      LastLine(opts.Log, offset), opts.Log));
      }
      if (notice_at && now >= *notice_at) {
        notice_at.reset();
        if (!exited) {
          opts.Out(fmt::format(
              "quav: waiting for the host to start, at most {} (host.start_within); {} (its log: "
              "{})\n",
              base::FormatDuration(limit), LogSentence(opts.Log, offset), opts.Log));
        }
        try_again = true;
      }
      if (now >= next_tick) {
        // Counted from now, so a slow try does not leave a backlog of overdue ticks.
        next_tick = base::Later(now, times.Tick);
        try_again = true;
      }
    }
    if (!try_again) break;  // the limit passed, or the caller gave up
  }

  // Checked before the exit and limit cases: a caller that gave up gets its own reason, and the
  // host is not killed.
  if (ctx.Done()) {
    base::Error why = base::ContextError(ctx);
    throw base::Error(fmt::format("daemon: stopped waiting for the host to start: {}", why.text()),
                      std::make_exception_ptr(why));
  }
  {
    // It may have ended while the last try waited for an answer.
    std::lock_guard lock(exit->mu);
    exited = exited || exit->exited;
  }
  // Reached when the limit passes before the grace period does, as with a limit of 500 ms and a
  // grace of 20 s.
  if (exited) {
    throw base::Error(fmt::format("daemon: no host answered on {} within {}; see {}", opts.Socket,
                                  base::FormatDuration(limit), opts.Log));
  }
  // Read before the pipe closes, so it shows the state at the limit and not the host's reaction to
  // the closing.
  const std::string sentence = LogSentence(opts.Log, offset);
  waiting.Reset();
  const base::Instant kill_at = base::Later(clock.Steady(), times.Kill);
  for (;;) {
    // Each try ends with the kill timer, so a host that holds the connection unanswered cannot
    // keep the kill waiting for the lease's own 10 s.
    if (auto joined = TryJoin(ctx.WithDeadline(kill_at), opts.Socket)) return std::move(*joined);
    std::unique_lock lock(exit->mu);
    // Waits on ctx, since limited has already ended and would make this return at once.
    base::WaitUntil(exit->cv, lock, ctx, std::min(next_tick, kill_at),
                    [&] { return exit->exited; });
    if (exit->exited) break;
    if (ctx.Done()) {
      base::Error why = base::ContextError(ctx);
      throw base::Error(
          fmt::format("daemon: stopped waiting for the host to start: {}", why.text()),
          std::make_exception_ptr(why));
    }
    const base::Instant now = clock.Steady();
    if (now >= kill_at) {
      // The watch task needs this mutex to set exited, so it must not be held across Close.
      lock.unlock();
      proc->Close();
      lock.lock();
      // Returning only after the watch has reaped the process means the error is thrown when it is
      // gone.
      exit->cv.wait(lock, [&] { return exit->exited; });
      break;
    }
    next_tick = base::Later(now, times.Tick);
  }
  throw base::Error(fmt::format(
      "daemon: the host did not answer on {} within {} (host.start_within) while it still ran, "
      "so it was stopped; {} (its log: {})",
      opts.Socket, base::FormatDuration(limit), sentence, opts.Log));
}

int Relaunch(const std::string& exe, const std::string& version, const std::string& root,
             const std::vector<std::string>& args, const std::string& log, const Installs* installs,
             const std::vector<std::string>& env) {
  const std::string stable = LookupsOf(installs).Stable(exe, version, root);
  RefuseTestBinary(stable);
  base::Fd out = OpenLog(log);
  base::Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!none.valid()) {
    throw StartFailed(stable, std::make_exception_ptr(base::ErrnoError("open /dev/null", errno)));
  }
  platform::SpawnSpec spec;
  spec.path = stable;
  spec.argv = {stable};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = Environment(env);
  spec.fds = {{0, none.get()}, {1, out.get()}, {2, out.get()}};
  spec.new_session = true;
  std::shared_ptr<platform::GroupProcess> proc;
  try {
    proc = platform::GroupProcess::Spawn(spec);
  } catch (const std::exception&) {
    throw StartFailed(stable, std::current_exception());
  }
  // Read before proc is moved away.
  const int pid = proc->pid();
  // Nobody waits for it; this reaps it so that it leaves no zombie behind.
  try {
    Watch(std::move(proc));
  } catch (const std::exception&) {
    throw StartFailed(stable, std::current_exception());
  }
  return pid;
}

}  // namespace quav::daemon
